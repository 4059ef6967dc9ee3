// Run-time loading of the device library with the dynamic loader.
#include "device/devlib_posix.h"

#include <dlfcn.h>
#include <link.h>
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

// The full path the loader found module at (a bare name is searched for), or
// fallback when the loader does not say.
std::string loadedPath(void* module, const std::string& fallback) {
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
      map->l_name[0] != '\0') {
    return map->l_name;
  }
  return fallback;
}

void* loadNamed(const std::string& file, std::string* error, std::string* loadedFile) {
  void* module = loadFile(file, error);
  if (module != nullptr) *loadedFile = loadedPath(module, file);
  return module;
}

}  // namespace

void* devlibLoadModule(std::string* error, std::string* besideFailure, std::string* loadedFile) {
  besideFailure->clear();
  const char* named = std::getenv("XELB_LIB");
  if (named != nullptr && named[0] != '\0') return loadNamed(named, error, loadedFile);

  const std::string directory = programDirectory();
  if (!directory.empty()) {
    const std::string beside = directory + kLibraryName;
    if (access(beside.c_str(), F_OK) == 0) {
      void* module = loadNamed(beside, error, loadedFile);
      if (module != nullptr) return module;
      // The file beside the program is the one meant: say why it failed
      // before another one is taken, and keep its error should the system's
      // library path have none either.
      // (The loader's error usually starts with the path already.)
      *besideFailure = error->compare(0, beside.size(), beside) == 0 ? *error
                                                                      : beside + ": " + *error;
      std::string systemError;
      return loadNamed(kLibraryName, &systemError, loadedFile);
    }
  }
  return loadNamed(kLibraryName, error, loadedFile);
}

void* devlibFindFunction(void* module, const char* name) {
  return module != nullptr ? dlsym(module, name) : nullptr;
}

void devlibUnloadModule(void* module) {
  if (module != nullptr) dlclose(module);
}
