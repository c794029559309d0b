// The main window's OCR caches: loading, saving, merging results and the highlight boxes.
#include "ocr/ocr_cache_store.h"

#include <QDir>
#include <QFile>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <exception>

#include "core/console.h"
#include "core/job_runner.h"
#include "core/temp_dir.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_cache_rects.h"

namespace {

QString what_of(const std::exception& e) { return QString::fromUtf8(e.what()); }

// False for a record without a fingerprint, whatever `equal` says. With `equal` false it therefore
// means "made for a different document", not merely "not known to be made for this one".
bool carries_fingerprint(const OrderedJson& record, const OcrSourceFingerprint& fp, bool equal) {
  const auto stored = ocr_cache_record_fingerprint(record);
  return stored && ((*stored == fp) == equal);
}

// Lays `incoming` over `target`, except that a record of another same-named document never
// replaces one made for this document.
void overlay(OcrCacheMap& target, const OcrCacheMap& incoming, const std::optional<OcrSourceFingerprint>& fp) {
  // Anything but an object leaves `target` untouched.
  if (!incoming.is_object()) return;
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    // Without a known fingerprint the incoming record wins. With one of 5000 bytes and 10 pages,
    // an existing record carrying it survives an incoming record marked 7000 bytes and 12 pages,
    // but gives way to one with no fingerprint.
    if (fp) {
      auto existing = target.find(it.key());
      if (existing != target.end() && carries_fingerprint(*existing, *fp, true) &&
          carries_fingerprint(it.value(), *fp, false))
        continue;
    }
    target[it.key()] = it.value();
  }
}

// The result's coordinate resolution: its coord_dpi, else its ocr_dpi, else the setting.
double result_coord_dpi(const OcrPageResult& one, int setting) {
  // A zero counts as not given at both steps, so it falls through to the next source instead of
  // reaching the scaling.
  if (one.coord_dpi && *one.coord_dpi != 0.0) return *one.coord_dpi;
  if (one.ocr_dpi != 0) return one.ocr_dpi;
  return setting;
}

// Writes `map` over the document's file, creating the folder; the console says how it went.
bool write_document_cache(const QString& identity, const QString& cache_dir, const OcrCacheMap& map,
                          const OcrCacheWriteHook& hook) {
  // Runs on job threads as well as on the caller's, so it works only on its arguments and turns
  // standard exceptions into a console line and false.
  try {
    const QString folder = ocr_cache_folder(cache_dir);
    QString why;
    // Checked before the folder is created or written to; a refusal leaves the disk as it was.
    if (folder_open_to_other_users(folder, &why)) {
      console_print(QStringLiteral(" 保存OCR缓存失败: 文件夹%1: %2").arg(why, folder));
      return false;
    }
    if (!QDir().mkpath(folder)) {
      console_print(QStringLiteral(" 保存OCR缓存失败: 无法创建文件夹 %1").arg(folder));
      return false;
    }
    const QString path = ocr_cache_file_path(identity, cache_dir);
    QString error;
    if (!write_ocr_cache_file(path, map, &error, hook)) {
      console_print(QStringLiteral(" 保存OCR缓存失败: %1").arg(error));
      return false;
    }
    console_print(QStringLiteral(" 已保存OCR缓存: %1（%2 条）").arg(path, QString::number(map.size())));
    return true;
  } catch (const std::exception& e) {
    console_print(QStringLiteral(" 保存OCR缓存失败: %1").arg(what_of(e)));
    return false;
  }
}

void tell_moved_aside(const QString& note, const QString& moved) {
  console_print(note + (moved.isEmpty() ? QString() : QStringLiteral("；原文件已移至 %1").arg(moved)));
}

}  // namespace

// One document's background writes: at most one job in flight, and whether another write
// must follow it. GUI thread only, but for `epoch`, which the jobs read.
struct OcrCacheState::WriteLane {
  // 0 means that no job is running for this document.
  JobId in_flight = 0;
  // A flag rather than a queue: however many saves are asked for during one write, a single write
  // follows, with the map as it is by then.
  bool waiting = false;
  QString cache_dir;  // of the waiting write
  // A damaged file to move aside before the next write, and its console line.
  QString move_path;
  QString move_note;
  // Bumped when the document's map is dropped: a job started before puts no file in place.
  std::shared_ptr<std::atomic<int>> epoch = std::make_shared<std::atomic<int>>(0);
};

OcrCacheState::OcrCacheState() = default;

OcrCacheState::~OcrCacheState() {
  // An exception leaving a destructor would end the program, so a failure in the last writes is
  // swallowed here.
  try {
    finish_writes(EXIT_JOB_REPORT_AFTER_MS);
  } catch (...) {
  }
}

bool OcrCacheState::writes_pending() const {
  // A queued move needs no test of its own: move_path stays filled only while another job of the
  // lane is in flight.
  for (const auto& lane : _write_lanes)
    if (lane.second->in_flight != 0 || lane.second->waiting) return true;
  return false;
}

// Waits for each lane's job, then does what is still queued on the calling thread, without
// starting new jobs. The bound applies to each wait, not to the whole call.
void OcrCacheState::finish_writes(int bound_ms) {
  for (auto& item : _write_lanes) {
    WriteLane& lane = *item.second;
    if (lane.in_flight != 0) {
      JobRunner::instance().wait(lane.in_flight, bound_ms);
      // With the id cleared, a report that the job delivers later no longer matches in
      // _background_write_ended and is ignored there.
      lane.in_flight = 0;
    }
    // The move comes before the write, which would otherwise replace the damaged file and lose its
    // text.
    if (!lane.move_path.isEmpty()) {
      tell_moved_aside(lane.move_note, move_damaged_file_aside(lane.move_path));
      lane.move_path.clear();
    }
    if (lane.waiting) {
      lane.waiting = false;
      const OcrCacheMap* map = find_document_map(item.first);
      write_document_cache(item.first, lane.cache_dir, map ? *map : OcrCacheMap::object(), _write_hook);
    }
  }
}

OcrCacheState::WriteLane& OcrCacheState::_lane(const QString& identity) {
  // Lanes are made on first use and held by pointer, so a WriteLane reference does not depend on
  // where the container keeps its entries.
  std::unique_ptr<WriteLane>& lane = _write_lanes[identity];
  if (!lane) lane = std::make_unique<WriteLane>();
  return *lane;
}

void OcrCacheState::_persist(const QString& identity, const QString& cache_dir) {
  // Without background writes, or once the job runner is shut down, the file is written before
  // this returns.
  if (!_background_writes || JobRunner::instance().is_shut_down()) {
    save_cache_file(identity, cache_dir);
    return;
  }
  WriteLane& lane = _lane(identity);
  lane.waiting = true;
  lane.cache_dir = cache_dir;
  // While a job runs, the request is only noted in the lane; _background_write_ended picks it up.
  // The folder of the latest request is the one used.
  if (lane.in_flight == 0) _start_next(identity, lane);
}

void OcrCacheState::_start_next(const QString& identity, WriteLane& lane) {
  // A move goes ahead of a waiting write. `waiting` stays set meanwhile, so the write starts from
  // the move's end handler.
  if (!lane.move_path.isEmpty()) {
    _start_move_aside(identity, lane);
  } else if (lane.waiting) {
    _start_background_write(identity, lane);
  }
}

void OcrCacheState::_start_move_aside(const QString& identity, WriteLane& lane) {
  if (!_write_receiver) _write_receiver = std::make_unique<QObject>();
  const QString path = lane.move_path;
  const QString note = lane.move_note;
  // Taken out of the lane before the job starts, so that the _start_next after this job goes on to
  // the waiting write instead of moving the same path again.
  lane.move_path.clear();
  JobHandlers<QString> handlers;
  handlers.done = [this, identity, note](JobId id, const QString& moved) {
    tell_moved_aside(note, moved);
    _background_write_ended(identity, id, false);
  };
  handlers.failed = [this, identity, path, note](JobId id, const JobFailure& f) {
    // No thread for it: moved here rather than replaced by the next write.
    if (f.kind == JobFailureKind::CouldNotStart) tell_moved_aside(note, move_damaged_file_aside(path));
    // Passes false even when the job could not start: the move has just been done here, and a
    // waiting write can still try for a job of its own.
    _background_write_ended(identity, id, false);
  };
  lane.in_flight = JobRunner::instance().start<QString>(
      JobKind::Other, _write_receiver.get(), [path](JobContext&) { return move_damaged_file_aside(path); },
      std::move(handlers));
}

void OcrCacheState::_move_damaged_file_aside(const QString& identity, const QString& path, const QString& note) {
  // The same choice as in _persist: moved at once when no job can be used, else queued behind the
  // job in flight.
  if (!_background_writes || JobRunner::instance().is_shut_down()) {
    tell_moved_aside(note, move_damaged_file_aside(path));
    return;
  }
  WriteLane& lane = _lane(identity);
  lane.move_path = path;
  lane.move_note = note;
  if (lane.in_flight == 0) _start_next(identity, lane);
}

void OcrCacheState::_start_background_write(const QString& identity, WriteLane& lane) {
  if (!_write_receiver) _write_receiver = std::make_unique<QObject>();
  // Cleared before the map is copied. A change that arrives later sets it again and so gets a
  // write of its own.
  lane.waiting = false;
  const OcrCacheMap* map = find_document_map(identity);
  // Records are replaced whole, never changed: a copy of the map is all the job needs, and
  // what lands later goes into the next write.
  auto snapshot = std::make_shared<OcrCacheMap>(map ? *map : OcrCacheMap::object());
  const QString cache_dir = lane.cache_dir;
  const OcrCacheWriteHook hook = _write_hook;
  // The job holds its own share of the counter, so it can read it on its thread without touching
  // the lane. started_in fixes the value at the start: if the map is dropped meanwhile, 0 becomes
  // 1 and the two differ.
  const std::shared_ptr<std::atomic<int>> epoch = lane.epoch;
  const int started_in = epoch->load();
  JobHandlers<bool> handlers;
  // The bool is not used: a failed write has already told the console, and it is not repeated
  // unless another save is waiting.
  handlers.done = [this, identity](JobId id, bool) { _background_write_ended(identity, id, false); };
  handlers.failed = [this, identity](JobId id, const JobFailure& f) {
    // Only a job that did not start leads to a write on this thread. After any other failure the
    // lane just moves on to what is waiting.
    _background_write_ended(identity, id, f.kind == JobFailureKind::CouldNotStart);
  };
  // A write takes a moment and leaves the old file whole when cut short: it runs to its end,
  // also when the program ends (whose end waits for it).
  lane.in_flight = JobRunner::instance().start<bool>(
      JobKind::Other, _write_receiver.get(),
      [identity, cache_dir, hook, snapshot, epoch, started_in](JobContext&) {
        // Dropped before the write began: nothing is put on disk.
        if (epoch->load() != started_in) return false;
        const bool ok = write_document_cache(identity, cache_dir, *snapshot, hook);
        // Dropped while it was written: the clearing may have deleted the file before it
        // was put in place.
        if (ok && epoch->load() != started_in) QFile::remove(ocr_cache_file_path(identity, cache_dir));
        return ok;
      },
      std::move(handlers));
}

void OcrCacheState::_background_write_ended(const QString& identity, quint64 job, bool not_started) {
  auto it = _write_lanes.find(identity);
  // Ignores a report from a job the lane no longer counts as running, for instance one that
  // finish_writes has already dealt with.
  if (it == _write_lanes.end() || it->second->in_flight != job) return;
  WriteLane& lane = *it->second;
  // Has to be reset before the calls below: save_cache_file would see a running job and only mark
  // the lane as waiting, and nothing would be written.
  lane.in_flight = 0;
  if (not_started) {
    // No thread for it: the map is written here rather than not at all.
    if (!lane.move_path.isEmpty()) {
      tell_moved_aside(lane.move_note, move_damaged_file_aside(lane.move_path));
      lane.move_path.clear();
    }
    // save_cache_file writes the map as it now stands, which covers whatever the waiting write was
    // for.
    lane.waiting = false;
    save_cache_file(identity, lane.cache_dir);
  } else {
    _start_next(identity, lane);
  }
}

// Does not stop a running job but makes it void: the raised epoch has it skip its write or remove
// the file it has just written. Clearing `waiting` keeps its end handler from starting another
// write. The lane itself stays, as that handler still looks it up.
void OcrCacheState::_discard_writes(const QString& identity) {
  auto it = _write_lanes.find(identity);
  if (it == _write_lanes.end()) return;
  it->second->epoch->fetch_add(1);
  it->second->waiting = false;
}

std::chrono::system_clock::time_point OcrCacheState::_now() const {
  // A clock set on the object takes the place of the system time in new records.
  return _clock ? _clock() : std::chrono::system_clock::now();
}

OcrCacheMap* OcrCacheState::find_document_map(const QString& filepath) {
  // Callers pass raw paths as well as identities, so normalising an identity again has to give the
  // same identity.
  const QString identity = _normalize_ocr_cache_filepath(filepath);
  for (auto& entry : _ocr_cache)
    if (entry.first == identity) return &entry.second;
  return nullptr;
}

const OcrCacheMap* OcrCacheState::find_document_map(const QString& filepath) const {
  // Casting const away is harmless here because the lookup changes nothing.
  return const_cast<OcrCacheState*>(this)->find_document_map(filepath);
}

OcrCacheMap& OcrCacheState::ensure_document_map(const QString& filepath) {
  if (OcrCacheMap* found = find_document_map(filepath)) return *found;
  // New documents go to the end, so document_identities lists them in the order their maps were
  // made.
  _ocr_cache.emplace_back(_normalize_ocr_cache_filepath(filepath), OcrCacheMap::object());
  return _ocr_cache.back().second;
}

void OcrCacheState::drop_document_map(const QString& filepath) {
  const QString identity = _normalize_ocr_cache_filepath(filepath);
  // Pending writes are discarded along with the map; a waiting one would find no map and write an
  // empty cache over the file. The remembered fingerprint and the highlight boxes are left in
  // place.
  _discard_writes(identity);
  for (auto it = _ocr_cache.begin(); it != _ocr_cache.end(); ++it)
    if (it->first == identity) {
      _ocr_cache.erase(it);
      return;
    }
}

QStringList OcrCacheState::document_identities() const {
  QStringList out;
  for (const auto& entry : _ocr_cache) out << entry.first;
  return out;
}

void OcrCacheState::drop_document_maps_if(const std::function<bool(const QString& identity)>& drop) {
  _ocr_cache.erase(std::remove_if(_ocr_cache.begin(), _ocr_cache.end(),
                                  [&](const auto& entry) {
                                    // remove_if asks once for each entry, so the writes of a
                                    // dropped document are discarded exactly once, while its
                                    // identity is still readable in the entry. `drop` must not
                                    // change the maps itself.
                                    if (!drop(entry.first)) return false;
                                    _discard_writes(entry.first);
                                    return true;
                                  }),
                   _ocr_cache.end());
}

std::vector<OcrPdfRect> OcrCacheState::word_rects(const OcrRectCacheKey& key) const {
  const auto it = _ocr_word_rects_cache.find(key);
  // An unknown key and a page without boxes look the same to the caller: an empty list.
  if (it == _ocr_word_rects_cache.end()) return {};
  return it->second;
}

std::vector<OcrRectCacheKey> OcrCacheState::word_rects_keys() const {
  std::vector<OcrRectCacheKey> out;
  out.reserve(_ocr_word_rects_cache.size());
  for (const auto& item : _ocr_word_rects_cache) out.push_back(item.first);
  return out;
}

void OcrCacheState::set_word_rects(const OcrRectCacheKey& key, std::vector<OcrPdfRect> rects, bool paragraph) {
  _ocr_word_rects_cache[key] = std::move(rects);
  // The set marks pages whose boxes are paragraphs. A page that changes to word boxes has to lose
  // its mark, or the old one would describe the new boxes.
  if (paragraph) _ocr_highlight_paragraph_cache.insert(key);
  else _ocr_highlight_paragraph_cache.erase(key);
}

void OcrCacheState::drop_word_rects_if(const std::function<bool(const QString& identity)>& drop) {
  for (auto it = _ocr_word_rects_cache.begin(); it != _ocr_word_rects_cache.end();) {
    // erase gives back the next position, so the iterator is advanced only past entries that stay.
    if (drop(it->first.first)) it = _ocr_word_rects_cache.erase(it);
    else ++it;
  }
}

void OcrCacheState::remember_fingerprint(const QString& filepath,
                                         const std::optional<OcrSourceFingerprint>& fingerprint) {
  // An unknown fingerprint does not erase one remembered earlier.
  if (filepath.isEmpty() || !fingerprint) return;
  _ocr_cache_fingerprints[_normalize_ocr_cache_filepath(filepath)] = *fingerprint;
}

std::optional<OcrSourceFingerprint> OcrCacheState::fingerprint_for(const QString& filepath) const {
  auto it = _ocr_cache_fingerprints.find(_normalize_ocr_cache_filepath(filepath));
  if (it == _ocr_cache_fingerprints.end()) return std::nullopt;
  return it->second;
}

OcrCacheFileRead OcrCacheState::_read_legacy_ocr_cache_file(const QString& identity, const QString& cache_dir,
                                                             const std::optional<OcrSourceFingerprint>& fp) {
  // The file of the name without the hash held every document of that name: only records that
  // carry this document's fingerprint are surely its own.
  OcrCacheFileRead none;
  none.status = OcrCacheFileStatus::Missing;
  // Without a fingerprint no record can be told to be this document's, so the old file is not even
  // read.
  if (!fp) return none;
  const QString legacy = ocr_cache_legacy_file_path(identity, cache_dir);
  OcrCacheFileRead read = read_ocr_cache_file(legacy);
  // A damaged old file is reported as missing too. Otherwise load_cache_file would act on the
  // status and try to move aside the file with the new name.
  if (read.status != OcrCacheFileStatus::Loaded) return none;
  OcrCacheMap own = OcrCacheMap::object();
  for (auto it = read.entries.begin(); it != read.entries.end(); ++it) {
    const auto stored = ocr_cache_record_fingerprint(it.value());
    // Stricter than ocr_cache_record_matches_source, which accepts records without a fingerprint;
    // here they are left out.
    if (stored && *stored == *fp) own[it.key()] = it.value();
  }
  if (own.empty()) return none;
  console_print(QStringLiteral(" 沿用旧名OCR缓存: %1（本文档 %2 条）").arg(legacy, QString::number(own.size())));
  // Only the entries are replaced; the status stays Loaded, so the caller treats them like those
  // of the document's own file.
  read.entries = std::move(own);
  return read;
}

// Reads the file even when the document already has a map, and replaces that map with the two
// combined. Standard exceptions end in a console line, not at the caller.
void OcrCacheState::load_cache_file(const QString& filepath, const QString& cache_dir,
                                    const std::optional<OcrSourceFingerprint>& fingerprint) {
  if (filepath.isEmpty()) return;
  const QString identity = _normalize_ocr_cache_filepath(filepath);
  try {
    // Remembered first, so that fp below is the one given now or, when none is given, the one from
    // an earlier call.
    remember_fingerprint(identity, fingerprint);
    const auto fp = fingerprint_for(identity);
    const QString path = ocr_cache_file_path(identity, cache_dir);
    const OcrCacheMap* in_memory = find_document_map(identity);
    const OcrCacheMap memory = in_memory ? *in_memory : OcrCacheMap::object();

    QString why;
    OcrCacheFileRead read;
    if (folder_open_to_other_users(ocr_cache_folder(cache_dir), &why)) {
      console_print(QStringLiteral("⚠️ OCR缓存文件夹%1，不读取其中的缓存: %2").arg(why, ocr_cache_folder(cache_dir)));
    } else {
      read = read_ocr_cache_file(path);
      // The old name is tried only when the new file is missing. A damaged new file does not fall
      // back to it.
      if (read.status == OcrCacheFileStatus::Missing) read = _read_legacy_ocr_cache_file(identity, cache_dir, fp);
    }
    // Damaged files count as reads too, and so does an old-name file whose records were taken
    // over.
    if (read.status != OcrCacheFileStatus::Missing) ++_ocr_cache_file_reads;
    if (read.status == OcrCacheFileStatus::Unreadable || read.status == OcrCacheFileStatus::NotAnObject) {
      // Read as empty, so the next save would replace it: its text is kept aside first.
      _move_damaged_file_aside(identity, path,
                               QStringLiteral(" OCR缓存文件无法读取，按空缓存处理: %1: %2").arg(path, read.error));
    }
    OcrCacheMap merged = std::move(read.entries);
    const size_t from_file = merged.size();
    // Records in memory go over those from the file, since they may not have been saved yet. A
    // file with pages 1 and 2 and a memory with pages 2 and 3 under matching keys give from_file 2
    // and total 3, with page 2 normally from memory.
    overlay(merged, memory, fp);
    const size_t total = merged.size();
    ensure_document_map(identity) = std::move(merged);

    if (read.status == OcrCacheFileStatus::Loaded)
      console_print(QStringLiteral(" 已加载OCR缓存: %1（文件 %2 条，合并后 %3 条）")
                        .arg(path, QString::number(from_file), QString::number(total)));
    else if (read.status == OcrCacheFileStatus::Missing && total > 0)
      console_print(QStringLiteral(" OCR缓存沿用内存: %1 条（%2）").arg(QString::number(total), identity));
    else if (read.status == OcrCacheFileStatus::Missing)
      console_print(QStringLiteral(" OCR缓存文件尚不存在: %1").arg(path));
  } catch (const std::exception& e) {
    console_print(QStringLiteral(" 加载OCR缓存失败: %1").arg(what_of(e)));
    try {
      // Keeps the map the document had, or gives it an empty one, so that it has a map after a
      // failed load too. This can throw in its turn, hence the inner try.
      ensure_document_map(identity);
    } catch (...) {
    }
  }
}

void OcrCacheState::ensure_cache_loaded(const QString& filepath, const QString& cache_dir,
                                        const std::optional<OcrSourceFingerprint>& fingerprint) {
  if (filepath.isEmpty()) return;
  // Remembered even when the map is already loaded, since lookups filter by it. The load below
  // needs no fingerprint argument because it finds this one.
  remember_fingerprint(filepath, fingerprint);
  if (!has_document_map(filepath)) load_cache_file(filepath, cache_dir);
}

bool OcrCacheState::save_cache_file(const QString& filepath, const QString& cache_dir) {
  if (filepath.isEmpty()) return false;
  try {
    const QString identity = _normalize_ocr_cache_filepath(filepath);
    auto lane = _write_lanes.find(identity);
    // Two writers must not work on the same file at once, so a save during a background job is
    // queued behind it. True then means accepted, not yet on disk.
    if (lane != _write_lanes.end() && lane->second->in_flight != 0) {
      lane->second->waiting = true;
      lane->second->cache_dir = cache_dir;
      return true;
    }
    const OcrCacheMap* map = find_document_map(identity);
    // A document without a map is saved as an empty object.
    return write_document_cache(identity, cache_dir, map ? *map : OcrCacheMap::object(), _write_hook);
  } catch (const std::exception& e) {
    console_print(QStringLiteral(" 保存OCR缓存失败: %1").arg(what_of(e)));
    return false;
  }
}

OcrCacheMap OcrCacheState::ocr_cache_copy(const QString& filepath) const {
  const OcrCacheMap* map = find_document_map(filepath);
  if (!map) return OcrCacheMap::object();
  // The filter applies to the copy only; records of another document with the same name stay in
  // the map.
  return ocr_cache_filter_for_source(*map, fingerprint_for(filepath));
}

OcrCacheMap OcrCacheState::cache_seed_for_export(const QString& filepath, const QString& cache_dir,
                                                 const std::optional<OcrSourceFingerprint>& fingerprint) {
  // Goes to the file each time rather than through ensure_cache_loaded, so the seed also holds
  // what has reached the disk since the first load.
  load_cache_file(filepath, cache_dir, fingerprint);
  return ocr_cache_copy(filepath);
}

std::optional<OcrCacheEntry> OcrCacheState::lookup_entry(const QString& filepath, const QString& key) const {
  const OcrCacheMap* map = find_document_map(filepath);
  if (!map) return std::nullopt;
  auto it = map->find(key.toStdString());
  // A record made for another document counts as not found but is not removed.
  if (it == map->end() || !ocr_cache_record_matches_source(*it, fingerprint_for(filepath))) return std::nullopt;
  return normalize_ocr_cache_entry(*it);
}

// Stamps the record with the document's remembered fingerprint, replacing any it brought along,
// and puts it in the map. Nothing is written to disk here.
void OcrCacheState::store_record(const QString& filepath, const QString& key, OrderedJson record) {
  if (const auto fp = fingerprint_for(filepath)) {
    if (record.is_object()) {
      auto md = record.find("metadata");
      if (md == record.end() || !md->is_object()) {
        record["metadata"] = OrderedJson::object();
        // Looked up again because inserting a key may move the object's entries, and the earlier
        // iterator may have been the end.
        md = record.find("metadata");
      }
      (*md)["source_fingerprint"] = {{"file_size", fp->file_size}, {"page_count", fp->page_count}};
    }
  }
  ensure_document_map(filepath)[key.toStdString()] = std::move(record);
}

void OcrCacheState::apply_result_highlight_rects(const QString& filepath, int page_num,
                                                 const OcrPageResult* one, const OcrConfig& ocr_config) {
  // The height is needed to flip the boxes into PDF space, so without it they cannot be placed.
  if (filepath.isEmpty() || !one || one->word_rects_pixels.empty() || one->img_h <= 0) return;
  try {
    const double dpi = result_coord_dpi(*one, _ocr_cache_dpi_setting(ocr_config));
    std::vector<OcrPdfRect> rects = word_rects_pixels_to_pdf_rects(one->word_rects_pixels, one->img_h, dpi);
    // When no box had finite numbers, the page keeps the boxes it already had.
    if (rects.empty()) return;
    const OcrRectCacheKey key = _ocr_rect_cache_key(filepath, page_num);
    const QString source = one->ocr_source.trimmed().toLower();
    _ocr_word_rects_cache[key] = std::move(rects);
    // A missing source counts as cloud. A source that is neither cloud nor local leaves the
    // paragraph mark as it was.
    if (source.isEmpty() || source == QLatin1String("cloud"))
      _ocr_highlight_paragraph_cache.insert(key);
    else if (source == QLatin1String("local"))
      // Local word boxes now stand there: read-aloud must not treat them as paragraphs.
      _ocr_highlight_paragraph_cache.erase(key);
  } catch (const std::exception&) {
  }
}

void OcrCacheState::merge_page_result(const QString& filepath, int page_num, const OcrPageResult* one,
                                      const OcrConfig& ocr_config, bool persist) {
  if (filepath.isEmpty() || !one) return;
  const QString identity = _normalize_ocr_cache_filepath(filepath);
  // Comes before the early return below: a cache hit brings boxes to show even though it needs no
  // new record.
  apply_result_highlight_rects(identity, page_num, one, ocr_config);
  // Blank text does not replace an earlier record of the page.
  if (one->cache_hit || one->text.trimmed().isEmpty()) return;

  const QString source =
      _normalize_ocr_cache_source(one->ocr_source.trimmed().isEmpty() ? QStringLiteral("cloud") : one->ocr_source);
  const bool preserve = ocr_config.preserve_text_format;
  const QString stored = ocr_cache_stored_text(ocr_result_text_to_store(*one), preserve, _text_formatter);
  // The rotation goes into the key along with page, source and settings, so the same inputs here
  // must be used when the record is looked up.
  const QString key = _get_ocr_cache_key(page_num, identity, source, ocr_config, false, one->rotation);
  const int dpi = _ocr_cache_dpi_setting(ocr_config);
  const OrderedJson md =
      build_ocr_cache_metadata(page_num, source, dpi, ocr_config.column_detection, preserve,
                               format_ocr_cache_time(_now()), stored, fingerprint_for(identity));
  // A record already under this key is replaced whole, not merged. The boxes are stored in image
  // pixels with img_h and the resolution, and turned into PDF points separately for display.
  ensure_document_map(identity)[key.toStdString()] =
      build_ocr_cache_record(stored, md, one->word_rects_pixels, one->img_h, result_coord_dpi(*one, dpi));
  if (persist) _persist(identity, ocr_config.cache_dir);
}

void OcrCacheState::merge_export_page_result(const QString& filepath, int page_num, const OcrPageResult& one,
                                                     const OcrConfig& ocr_config) {
  // A failure to cache a page is only reported, so it does not break off the export that produced
  // the result.
  try {
    merge_page_result(filepath, page_num, &one, ocr_config, true);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("另存为合并 OCR 缓存失败: %1").arg(what_of(e)));
  }
}

void OcrCacheState::flush_export_page_results(const QString& filepath, const OcrPageResultItems& items,
                                                      const OcrConfig& ocr_config) {
  if (filepath.isEmpty() || items.empty()) return;
  try {
    // Merged without saving, then saved once: 40 pages ask for one write instead of 40. If a merge
    // throws, that write is skipped, but the pages merged before it stay in memory.
    for (const auto& item : items) merge_page_result(filepath, item.first, &item.second, ocr_config, false);
    _persist(_normalize_ocr_cache_filepath(filepath), ocr_config.cache_dir);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("另存为批量写 OCR 缓存失败: %1").arg(what_of(e)));
  }
}
