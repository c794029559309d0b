// Libraries being mapped into the process. While one is, glibc's loader holds a lock that
// every thread start also takes, so a thread started on the GUI thread then (Qt's file dialogs
// start one of their own) waits for the whole load, which a busy machine stretches to seconds.
#pragma once

// Marks a library load (or a probe that loads libraries) for as long as it lives.
class LibraryLoadScope {
 public:
  LibraryLoadScope();
  ~LibraryLoadScope();
  LibraryLoadScope(const LibraryLoadScope&) = delete;
  LibraryLoadScope& operator=(const LibraryLoadScope&) = delete;
};

// Also true while a job thread is being started (core/thread_starts.h): a thread start takes
// the same lock.
bool libraries_loading();

// On the GUI thread, before work that starts a thread: runs the event loop (the window keeps
// drawing) until no library is being loaded and no job thread started, or `bound_ms` has passed.
void wait_out_library_loads(int bound_ms);
