// Threads being started by the program's own spawners. glibc sets up a new thread's
// thread-local storage under the loader's lock, the one a library load holds; another thread
// start then waits for it, and on a busy machine a preempted starter makes that wait long.
#pragma once

// Marks a thread start for as long as it lives.
class ThreadStartScope {
 public:
  ThreadStartScope();
  ~ThreadStartScope();
  ThreadStartScope(const ThreadStartScope&) = delete;
  ThreadStartScope& operator=(const ThreadStartScope&) = delete;
};

bool threads_starting();
