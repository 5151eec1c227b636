/*
 * Chooses the Windows or POSIX loader calls at compile time, so callers keep one untyped handle on
 * both platforms and hand it back here for lookup and release.
 */
#include "dynamic_loader.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kavrel::loader {

NativeLibrary OpenLibrary(const std::string& path) {
  // c_str() would end at the embedded NUL, so the loader would open the shorter path.
  if (path.find('\0') != std::string::npos) {
    return nullptr;
  }
#ifdef _WIN32
  return reinterpret_cast<NativeLibrary>(LoadLibraryA(path.c_str()));
#else
  std::string native_path = path;
  std::ranges::replace(native_path, '\\', '/');
  return dlopen(native_path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

void* FindExport(NativeLibrary library, const char* name) {
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
  return dlsym(library, name);
#endif
}

void CloseLibrary(NativeLibrary library) {
#ifdef _WIN32
  static_cast<void>(FreeLibrary(static_cast<HMODULE>(library)));
#else
  static_cast<void>(dlclose(library));
#endif
}

}  // namespace kavrel::loader
