#pragma once
// Interpreter version gate shared by the three extension modules.  Kept free of
// Python headers so that it can be unit-tested on its own.
#include <cstdio>
#include <cstring>
#include <string>

namespace kelvo::startup {

/// The interpreter series every module is built for.
inline constexpr const char* kCompiledPythonVersion = "3.12";

/// True when `runtime` (the interpreter's full version string) belongs to the
/// series `compiled`: it begins with those characters and the next character
/// is not a decimal digit ("3.12.1" and "3.12a" pass; "3.120" and "3.13" fail).
inline bool python_version_compatible(const char* compiled, const char* runtime) {
    if (compiled == nullptr || runtime == nullptr) return false;
    const std::size_t len = std::strlen(compiled);
    if (std::strncmp(runtime, compiled, len) != 0) return false;
    const char next = runtime[len];
    return !(next >= '0' && next <= '9');
}

/// The ImportError text for an incompatible interpreter.
inline std::string python_version_mismatch_message(const char* compiled, const char* runtime) {
    return std::string("Python version mismatch: module was compiled for Python ") + compiled +
           ", but the interpreter version is incompatible: " + runtime + ".";
}

}  // namespace kelvo::startup
