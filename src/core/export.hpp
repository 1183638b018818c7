#pragma once
// Symbols that native callers may look up in a module.  Everything else is
// built with hidden visibility.
#define KELVO_EXPORT __attribute__((visibility("default")))
#define KELVO_EXTERN_C extern "C" KELVO_EXPORT
