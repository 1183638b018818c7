#pragma once
// File paths given from Python.
#include <pybind11/pybind11.h>

#include <string>

namespace kelvo::bindings {

/// `path` unchanged, or ValueError "embedded null byte" (the text of Python's
/// own open) when it holds a NUL byte: the system's file calls would stop
/// there and open another file.  Every binding that takes a path passes it
/// through here before it touches any file.
inline const std::string& checked_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw pybind11::value_error("embedded null byte");
    return path;
}

}  // namespace kelvo::bindings
