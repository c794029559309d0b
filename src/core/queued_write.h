// Atomic writes of the state and settings files the GUI thread saves, done in order on one
// job of the job runner, so the GUI thread never waits for the disk.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "core/atomic_file.h"

// How a queued write is done and who hears of its end.
struct QueuedWriteOptions {
  int mode = -1;  // as atomic_write's
  WriteSync sync = WriteSync::InBackground;
  bool make_folder = false;  // the file's folder is made first when missing
  // Runs on the GUI thread once the file is in place (true) or the write failed (false, with
  // the cause in Chinese), while `receiver` (when given) lives. A write replaced by a newer
  // one before it began never ends.
  std::function<void(bool ok, const QString& error)> done;
  QObject* receiver = nullptr;
};

// Queues `data` to be written atomically to `path` and returns at once. Writes are done one
// at a time in the order queued; a write not yet begun is replaced by a newer one of the same
// file (the newest state wins). Without an application or once the job runner has shut down,
// the file is written at once on the calling thread.
void queue_atomic_write(const QString& path, QByteArray data, QueuedWriteOptions options = {});

// Queues the move of the damaged file at `path` aside (move_damaged_file_aside, json_file.h)
// and returns at once: a write of the file queued after it is done after it, so nothing
// replaces the damaged file first. `moved` runs on the GUI thread with where it went (empty:
// it stayed), while `receiver` (when given) lives.
void queue_move_damaged_file_aside(const QString& path, std::function<void(const QString& moved_to)> moved = {},
                                   QObject* receiver = nullptr);

// The newest content queued for `path` that is not in place yet: a read that decides what the
// window shows takes it instead of the file.
std::optional<QByteArray> queued_atomic_write_of(const QString& path);

// True while a write is queued or being done.
bool queued_atomic_writes_pending();

// How long the end of the program waits for the state files still queued: they are what the
// next start reads, so longer than for a job.
constexpr int EXIT_QUEUED_WRITES_BOUND_MS = 5000;

// The end of the program: waits at most bound_ms until every queued write is in place; true
// when none is left. Files still waiting are named on the console.
bool finish_queued_atomic_writes(int bound_ms);

// Test hook: runs on the writer's thread before each file is written or moved (a slow disk).
void set_queued_write_hook(std::function<void(const QString& path)> hook);
