// The recent-files list and its file.
#include "shell/recent_files.h"

#include <QDir>
#include <QFileInfo>

#include "core/json_file.h"

// Reads, checks, edits and writes the recent-files list, kept on disk as a JSON object with one
// array of paths. The editing functions return a new list and leave their input alone, so the
// caller has to keep the result and write it. Reading tells apart a file of the expected form, one
// of another shape and a damaged one; for the last two it queues the file's move and still returns
// what can be used.
QString recent_files_path() { return QDir::homePath() + QStringLiteral("/pdf_viewer_recent_files.json"); }

bool recent_files_shape_ok(const OrderedJson& json) {
  if (!json.is_object()) return false;
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (it.key() != "recent_files" || !it.value().is_array()) return false;
    for (const auto& entry : it.value())
      if (!entry.is_string()) return false;
  }
  return true;
}

QStringList read_recent_files(const QString& path, const FileExists& exists, StateFileProblem problem) {
  QStringList out;
  const StateFileRead read = read_state_json_file(path);
  if (read.damaged()) {
    StateFileRead told;
    told.error = read.error;
    queue_move_damaged_file_aside(path, [problem, told](const QString& moved) {
      if (problem) problem(told.damage_note(moved));
    });
  }
  if (read.json && !recent_files_shape_ok(*read.json)) {
    // Not what this program writes: kept aside before the next save replaces it.
    queue_move_damaged_file_aside(path, [problem](const QString& moved) {
      if (!problem) return;
      problem(moved.isEmpty() ? QStringLiteral("文件内容的格式不对")
                              : QStringLiteral("文件内容的格式不对；原文件已移至 %1").arg(moved));
    });
    // A value that is no object ends here, its report already left to the callback above. An
    // object of the wrong shape goes on, so its usable strings are still read.
    if (!read.json->is_object()) return out;
  }
  // Of a damaged file, the entries that still parse are kept.
  const OrderedJson* json = read.json ? &*read.json : read.damaged() ? &read.salvaged : nullptr;
  if (!json) return out;
  // Only salvaged content can be a non-object here, as parsed JSON of that kind has already
  // returned.
  if (!json->is_object()) {
    if (problem) problem(QStringLiteral("文件内容不是 JSON 对象"));
    return out;
  }
  auto it = json->find("recent_files");
  if (it == json->end() || !it->is_array()) return out;
  for (const auto& entry : *it) {
    if (!entry.is_string()) continue;
    const QString file = QString::fromStdString(entry.get<std::string>());
    if (!exists(file)) continue;
    out.push_back(file);
    // The limit counts the entries kept, not those read, so an eleventh stored path can fill the
    // place of a missing file.
    if (out.size() >= MAX_RECENT_FILES) break;
  }
  return out;
}

OrderedJson recent_files_json(const QStringList& files) {
  OrderedJson json;
  json["recent_files"] = OrderedJson::array();
  for (int i = 0; i < files.size() && i < MAX_RECENT_FILES; ++i) json["recent_files"].push_back(files[i].toStdString());
  return json;
}

bool write_recent_files(const QString& path, const QStringList& files, QString* error) {
  // A power loss at most loses the newest entry.
  return write_json_file(path, recent_files_json(files), error, WriteSync::InBackground);
}

// Adding /b to /a, /b, /c gives /b, /a, /c: a known path moves to the front and pushes nothing off
// a full list.
QStringList with_recent_file(const QStringList& files, const QString& filepath) {
  const QString abs = QFileInfo(filepath).absoluteFilePath();
  QStringList out = files;
  out.removeAll(abs);
  out.prepend(abs);
  while (out.size() > MAX_RECENT_FILES) out.removeLast();
  return out;
}

QStringList without_missing_files(const QStringList& files, const FileExists& exists, bool* dropped) {
  QStringList out;
  for (const QString& f : files)
    if (exists(f)) out.push_back(f);
  // Entries are only ever left out, so a change in size is enough to tell.
  if (dropped) *dropped = out.size() != files.size();
  return out;
}
