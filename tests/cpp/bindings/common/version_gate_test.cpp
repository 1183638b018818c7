// The interpreter version gate shared by the three modules.
#include <gtest/gtest.h>

#include <string>

#include "bindings/common/version_gate.hpp"

namespace {

using kelvo::startup::kCompiledPythonVersion;
using kelvo::startup::python_version_compatible;
using kelvo::startup::python_version_mismatch_message;

struct GateCase {
    const char* runtime;
    bool accepted;
};

// The runtime string must start with "3.12", and the next character must not be a digit. So
// "3.12a" and "3.12 (main…" pass, while "3.120", "3.121.0" and the empty string do not.
TEST(VersionGate, AcceptsOnlyThe312SeriesNotFollowedByADigit) {
    const GateCase cases[] = {
        {"3.12.1", true},    {"3.12", true},
        {"3.12a", true},     {"3.12 (main, Oct  1 2026, 10:00:00) [GCC 12.2.0]", true},
        {"3.12.0rc1", true}, {"3.13.1", false},
        {"3.120", false},    {"3.121.0", false},
        {"3.11.9", false},   {"3.1", false},
        {"2.12.1", false},   {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(python_version_compatible(kCompiledPythonVersion, c.runtime), c.accepted)
            << "runtime version \"" << c.runtime << "\"";
    }
}

TEST(VersionGate, NullVersionIsRefused) {
    // A null pointer on either side is refused with false.
    EXPECT_FALSE(python_version_compatible(kCompiledPythonVersion, nullptr));
    EXPECT_FALSE(python_version_compatible(nullptr, "3.12.1"));
}

TEST(VersionGate, MismatchMessageIsExact) {
    EXPECT_EQ(python_version_mismatch_message("3.12", "3.13.1 (main) [GCC]"),
              std::string("Python version mismatch: module was compiled for Python 3.12, but "
                          "the interpreter version is incompatible: 3.13.1 (main) [GCC]."));
    // The message shows that kCompiledPythonVersion is "3.12". The runtime text is inserted
    // verbatim, followed by a full stop.
    EXPECT_EQ(python_version_mismatch_message(kCompiledPythonVersion, "3.120"),
              std::string("Python version mismatch: module was compiled for Python 3.12, but "
                          "the interpreter version is incompatible: 3.120."));
}

}  // namespace
