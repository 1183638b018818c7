// main() of every mutation-fuzz program (see mutate.hpp).
#include "mutate.hpp"

int main(int argc, char** argv) { return kelvo_fuzz::runMutationDriver(argc, argv); }
