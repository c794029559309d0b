// Whether starting a child copied this process's address space. A fork write-protects every
// private page of the parent for copy-on-write, so the parent's next write to each one is a
// page fault; a start that shares the memory until exec (vfork, posix_spawn) leaves them be.
#pragma once

#include <functional>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>

// The calling thread's minor page faults while it rewrites a 64 MiB block of its own after
// `start` ran, less the faults of the same rewrite with nothing run before it (the baseline
// absorbs whatever else faults). A fork of the process costs one per page: about 16,000.
inline long page_faults_after(const std::function<void()>& start) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t bytes = 64u * 1024 * 1024;
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return -1;
  // Huge pages would be write-protected 512 at a time and hide a fork.
  ::madvise(block, bytes, MADV_NOHUGEPAGE);
  volatile char* p = static_cast<volatile char*>(block);
  const auto rewrite = [&](char value) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_THREAD, &before);
    for (size_t at = 0; at < bytes; at += page) p[at] = value;
    ::getrusage(RUSAGE_THREAD, &after);
    return after.ru_minflt - before.ru_minflt;
  };
  rewrite(1);  // backs every page
  const long baseline = rewrite(2);
  start();
  const long faults = rewrite(3);
  ::munmap(block, bytes);
  return faults - baseline;
}

// Well below one fault per page of the block, well above noise.
constexpr long ADDRESS_SPACE_COPY_FAULTS = 4096;
