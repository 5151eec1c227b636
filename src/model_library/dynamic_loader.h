#pragma once

#include <string>

// A thin layer over the platform's dynamic loader. On POSIX systems it gives
// dlopen/dlsym/dlclose the behaviour that model-library paths are written for:
// a backslash separates path components, every symbol is bound at load time,
// nothing is exported to other libraries, and every successful open must be
// matched by one close (the loader counts references, so objects that open one
// file share one mapping).
namespace kavrel::loader {

// Opaque handle of a loaded shared library; null means none.
using NativeLibrary = void*;

// Loads the library at `path` and runs its initialisation. Returns null on any
// failure (missing file, not loadable, missing dependency, failing init) and
// for a path that holds a NUL byte, which the loader could not be given whole.
NativeLibrary OpenLibrary(const std::string& path);

// Address of the export named exactly `name`, or null.
void* FindExport(NativeLibrary library, const char* name);

// Gives back one reference taken by OpenLibrary; the result is not reported.
void CloseLibrary(NativeLibrary library);

}  // namespace kavrel::loader
