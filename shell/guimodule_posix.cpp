/*
 * Works out which module file to load, maps it into the process and hands back its entry point, or
 * the loader's own message when a step fails.
 */
#include "guimodule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The program's own folder with a trailing slash, or "" when unknown.
std::string programFolder() {
  char path[4096];
  // readlink writes no terminating NUL, so the string below is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return std::string();
  }
  const std::string exe(path, static_cast<size_t>(length));
  const size_t slash = exe.rfind('/');
  // The slash is kept: /usr/bin/xelbdevmgrx gives /usr/bin/, ready to take a file name.
  return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

std::string loaderError(const std::string& fallback) {
  const char* text = dlerror();
  return text != nullptr ? text : fallback;
}

}  // namespace

GuiRunFunction GuiModuleLoad(std::string* error) {
  const char* named = std::getenv(kGuiModuleVariable);
  const std::string file = named != nullptr && named[0] != '\0'
                               ? std::string(named)
                               : programFolder() + kGuiModuleFile;
  // Clears an error left by an earlier loader call, so that loaderError reports only what follows.
  dlerror();
  // Never closed: Qt keeps threads and handlers that outlive any unload.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    *error = loaderError(file + ": cannot be loaded");
    return nullptr;
  }
  void* entry = dlsym(module, kGuiRunSymbol);
  if (entry == nullptr) {
    *error = loaderError(file + ": no entry " + kGuiRunSymbol);
    return nullptr;
  }
  return reinterpret_cast<GuiRunFunction>(entry);
}
