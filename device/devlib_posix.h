// Platform half of the device library binding: finding and loading
// libxelb.so and looking up its functions. Worker thread only.
#pragma once

#include <string>

// Loads the device library: the file XELB_LIB names when it is set and not
// empty (nothing else is tried then); else libxelb.so in the program's own
// directory; else "libxelb.so" from the system's library path. Returns the
// module with *loadedFile its full path, or null with *error saying what could
// not be loaded. When the file beside the program exists but does not load,
// *besideFailure receives its path and the loader's error (before the system
// path is tried), else it is left empty.
void* devlibLoadModule(std::string* error, std::string* besideFailure, std::string* loadedFile);
// The module's exported function of that name, or null.
void* devlibFindFunction(void* module, const char* name);
// Unloads a module none of whose functions has been called.
void devlibUnloadModule(void* module);
