// Run-time loading of the device library with the dynamic loader.
#include "device/devlib_posix.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace {

const char kLibraryName[] = "libxelb.so";

// The program's own directory with a trailing slash, or "" when unknown.
std::string programDirectory() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  const std::string exe(path, static_cast<size_t>(length));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

void* loadFile(const std::string& file, std::string* error) {
  dlerror();
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* text = dlerror();
    *error = text != nullptr ? text : file + ": cannot be loaded";
  }
  return module;
}

}  // namespace

void* devlibLoadModule(std::string* error) {
  const char* named = std::getenv("XELB_LIB");
  if (named != nullptr && named[0] != '\0') return loadFile(named, error);

  const std::string directory = programDirectory();
  if (!directory.empty()) {
    const std::string beside = directory + kLibraryName;
    if (access(beside.c_str(), F_OK) == 0) {
      void* module = loadFile(beside, error);
      if (module != nullptr) return module;
      // The file beside the program is the one meant: report why it failed
      // if the system's library path has none either.
      std::string systemError;
      module = loadFile(kLibraryName, &systemError);
      return module;
    }
  }
  return loadFile(kLibraryName, error);
}

void* devlibFindFunction(void* module, const char* name) {
  return module != nullptr ? dlsym(module, name) : nullptr;
}

void devlibUnloadModule(void* module) {
  if (module != nullptr) dlclose(module);
}
