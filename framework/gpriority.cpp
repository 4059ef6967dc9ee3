// Priority levels, portable half: the tables that map each level 0..4 to its
// system value and its nice value. Applying a level to a thread lives in
// gpriority_posix.cpp.
#include <climits>
#include <cstdint>

#include "framework/gthread.h"
#include "framework/gutils.h"

namespace {

// The level functions have always reported as part of the threads' module.
const char kModule[] = "gthread";

constexpr int32_t kLevelCount = 5;
// System value and nice value of each level 0..4.
constexpr int32_t kOsPriority[kLevelCount] = {-1, 0, 1, 2, 15};
constexpr int32_t kNice[kLevelCount] = {5, 0, -5, -10, -15};

bool IsLevel(int32_t level) { return level >= 0 && level < kLevelCount; }

}  // namespace

int32_t LevelToOsPriority(int32_t level) {
  if (!Assert(IsLevel(level), kModule, __LINE__)) {
    return kOsPriority[1];
  }
  return kOsPriority[level];
}

int32_t OsPriorityToLevel(int32_t osPriority) {
  if (osPriority == INT32_MAX) {  // the system's error value
    return 0;
  }
  if (osPriority >= 15) {
    return 4;
  }
  if (osPriority >= 2) {
    return 3;
  }
  if (osPriority == 1) {
    return 2;
  }
  if (osPriority == 0) {
    return 1;
  }
  return 0;
}

int32_t LevelToNice(int32_t level) {
  if (!Assert(IsLevel(level), kModule, __LINE__)) {
    return kNice[1];
  }
  return kNice[level];
}

void ThreadYield() { SleepMs(10); }
