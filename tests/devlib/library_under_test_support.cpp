/*
 * Settles from XELB_LIB which library file the tests load, and compares files by identity rather
 * than by spelling. The setting is copied once during static initialisation, and the answers about
 * the library under test derive from that copy, so a later change to the environment does not
 * alter them. An empty copy selects libxelb.so in the program's own directory. The loaded-file
 * check does not use the setting: it reads the process's memory map afresh.
 */
#include "library_under_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

namespace {

std::string readSetting() {
  const char* value = std::getenv("XELB_LIB");
  return value != nullptr ? std::string(value) : std::string();
}

// Read before main, so before any fixture has touched the environment.
const std::string gSetting = readSetting();

// This program's directory with a trailing slash, or "" when unknown.
std::string programDirectory() {
  char path[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  const std::string exe(path, static_cast<size_t>(length));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

std::string builtSimulatorFile() { return programDirectory() + "libxelb.so"; }

// Device and inode identify a file, so links match; false when either cannot be examined.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string realPath(const std::string& file) {
  char resolved[PATH_MAX];
  return realpath(file.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

}  // namespace

const std::string& libraryUnderTestSetting() { return gSetting; }

std::string libraryUnderTestFile() {
  return gSetting.empty() ? builtSimulatorFile() : gSetting;
}

bool libraryUnderTestIsBuiltSimulator() {
  return gSetting.empty() || sameFile(gSetting, builtSimulatorFile());
}

std::string simulatorOnlyReason() {
  return "simulator test: needs the simulated libxelb.so built beside this program and its "
         "XELBSIM_* settings, but XELB_LIB names another library (" +
         gSetting + "); the contract tests LibraryContract.* check that one";
}

bool fileIsLoaded(const std::string& file) {
  if (file.find('/') == std::string::npos) return false;
  const std::string wanted = realPath(file);
  if (wanted.empty()) return false;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The path is the last field; it starts at the first '/' of the line.
    const size_t start = line.find('/');
    // Comparing to the end of the line keeps /a/libxelb.so from matching /a/libxelb.so.1.
    if (start != std::string::npos && line.compare(start, std::string::npos, wanted) == 0) {
      return true;
    }
  }
  return false;
}
