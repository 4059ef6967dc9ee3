// What the POSIX halves of the threads, the priority levels and the OS mutex
// share: the caller's kernel ids and applying a level to a thread by its id.
// Private to framework/; every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

// The calling thread's kernel id (gettid), cached per thread; a forked
// child's thread asks again.
pid_t SelfThreadId();
// The process id, cached; a forked child asks again.
pid_t SelfProcessId();

// Applies a level's nice value to the thread tid; 0 on success, -1 refused.
int32_t ApplyLevel(pid_t tid, int32_t level);
