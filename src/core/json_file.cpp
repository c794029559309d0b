// JSON state files.
#include "core/json_file.h"
#include "core/queued_write.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/atomic_file.h"

// Stores JSON in files and reads it back, reporting an unreadable file or bad text through return
// values, a status and an optional error text. A read first asks for a write still queued for the
// path, then opens the file; the bytes go to a parser with a depth bound. When a state file does
// not parse, its members are salvaged line by line, which depends on the two-space layout the
// write functions here produce. Writes are either queued or made directly, with the same text.
// Invalid UTF-8 in a string is replaced on dumping, so it does not make a write fail.
std::string json_dump(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Thrown through the parser to stop it. It needs its own type, caught ahead of std::exception, so
// that json_parse can name the limit in its message.
struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("nesting too deep") {}
};

QString _errno_text(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

}  // namespace

std::optional<OrderedJson> json_parse(const std::string& text, QString* error, int max_depth) {
  try {
    // The callback sees each value's depth before it is built; past the bound the parse ends.
    const OrderedJson::parser_callback_t bound = [max_depth](int depth, nlohmann::json::parse_event_t, OrderedJson&) {
      // The outermost value has depth 0 and its members depth 1. With max_depth 2, [[]] passes,
      // while the 1 in [[1]] is at depth 2 and ends the parse.
      if (depth >= max_depth) throw TooDeep();  // depth counts from 0
      return true;
    };
    return OrderedJson::parse(text, bound);
  } catch (const TooDeep&) {
    if (error) *error = QStringLiteral("JSON 嵌套超过 %1 层").arg(max_depth);
    return std::nullopt;
  } catch (const std::exception& e) {
    if (error) *error = QString::fromUtf8(e.what());
    return std::nullopt;
  }
}

// A negative max_bytes means no limit. An empty file gives an empty array, not nullopt. For a
// missing file the error text stays empty and only the status tells.
std::optional<QByteArray> read_regular_file(const QString& path, qint64 max_bytes, QString* error,
                                            JsonFileStatus* status) {
  if (error) error->clear();
  auto set = [status](JsonFileStatus s) {
    if (status) *status = s;
  };
  // A write still queued is what the file will hold.
  if (std::optional<QByteArray> queued = queued_atomic_write_of(path)) {
    set(JsonFileStatus::Loaded);
    return queued;
  }
  const QByteArray name = QFile::encodeName(path);
  // Non-blocking, so that opening a FIFO returns at once; checked before a byte is read.
  const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, because the lstat below can overwrite errno.
    const int code = errno;
    struct stat st {};
    // A link whose target is gone also fails with ENOENT, but lstat still finds the link itself.
    // That counts as Unreadable, so Missing means that nothing at all has this name.
    const bool gone = code == ENOENT && ::lstat(name.constData(), &st) != 0;
    set(gone ? JsonFileStatus::Missing : JsonFileStatus::Unreadable);
    if (!gone && error) *error = _errno_text(code);
    return std::nullopt;
  }
  // Closes the descriptor on every return from here on; declared after the check above, so it
  // holds a valid one.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the one read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    set(JsonFileStatus::Unreadable);
    if (error) *error = _errno_text(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    set(JsonFileStatus::Unreadable);
    if (error) *error = S_ISDIR(st.st_mode) ? QStringLiteral("这是一个文件夹，不是文件") : QStringLiteral("不是普通文件");
    return std::nullopt;
  }
  auto too_large = [&]() {
    set(JsonFileStatus::TooLarge);
    // The shift turns bytes into whole MB, rounded down: 3145728 shows as 3.
    if (error) *error = QStringLiteral("文件超过 %1 MB").arg(max_bytes >> 20);
    return std::nullopt;
  };
  // A file of exactly max_bytes is accepted.
  if (max_bytes >= 0 && st.st_size > max_bytes) return too_large();
  // A regular file never blocks; reading on in blocking mode keeps the loop plain.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  QByteArray bytes;
  // Only a first guess, capped at 1 GiB so that it fits an int; append grows the array when more
  // arrives.
  bytes.reserve(static_cast<int>(std::min<qint64>(st.st_size, 1ll << 30)));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the call before it read anything, so it is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set(JsonFileStatus::Unreadable);
      if (error) *error = _errno_text(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<int>(n));
    // Checked again while reading, since the file may grow after fstat or report a size smaller
    // than its content.
    if (max_bytes >= 0 && bytes.size() > max_bytes) return too_large();
  }
  set(JsonFileStatus::Loaded);
  return bytes;
}

std::optional<OrderedJson> read_json_file(const QString& path, QString* error, JsonFileStatus* status,
                                          qint64 max_bytes) {
  JsonFileStatus st = JsonFileStatus::Missing;
  const std::optional<QByteArray> bytes = read_regular_file(path, max_bytes, error, &st);
  if (status) *status = st;
  if (!bytes) return std::nullopt;
  QString parse_error;
  auto parsed = json_parse(bytes->toStdString(), &parse_error);
  if (!parsed) {
    if (error) *error = parse_error.isEmpty() ? QStringLiteral("无效的 JSON") : parse_error;
    if (status) *status = JsonFileStatus::NotJson;
    return std::nullopt;
  }
  return parsed;
}

// Returns the new path, or an empty string when the rename fails or all 100 names are taken. The
// first try is the bare time stamp, then "-1" to "-99" for further files moved within the same
// second.
QString move_damaged_file_aside(const QString& path) {
  const QString stem = path + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  for (int n = 0; n < 100; ++n) {
    const QString to = n == 0 ? stem : stem + QLatin1Char('-') + QString::number(n);
    const QByteArray to_name = QFile::encodeName(to);
    struct stat st {};
    // rename would silently replace an existing target, so taken names are skipped; lstat also
    // sees a link that points nowhere.
    if (::lstat(to_name.constData(), &st) == 0) continue;
    // Renames the entry itself: a link is moved, never the file it points at.
    if (::rename(QFile::encodeName(path).constData(), to_name.constData()) == 0) return to;
    return QString();
  }
  return QString();
}

QString StateFileRead::damage_note(const QString& moved_to) const {
  if (moved_to.isEmpty()) return error;
  return QStringLiteral("%1；原文件已移至 %2").arg(error, moved_to);
}

// Salvage runs only when bytes were read but did not parse; the status is then NotJson and json
// stays empty, so a caller can tell salvaged members from a sound file.
StateFileRead read_state_json_file(const QString& path, qint64 max_bytes) {
  StateFileRead out;
  const std::optional<QByteArray> bytes = read_regular_file(path, max_bytes, &out.error, &out.status);
  if (bytes) {
    QString parse_error;
    out.json = json_parse(bytes->toStdString(), &parse_error);
    if (!out.json) {
      out.status = JsonFileStatus::NotJson;
      out.error = parse_error.isEmpty() ? QStringLiteral("无效的 JSON") : parse_error;
      out.salvaged = salvage_json_members(*bytes);
    }
  }
  return out;
}

namespace {

// Leading spaces of a line; -1 for a blank line.
int _indent(const std::string& line) {
  const size_t at = line.find_first_not_of(' ');
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

// Lines [begin, end) cut into pieces that each start at a line indented by exactly `indent`
// with something other than a closing bracket.
std::vector<std::pair<size_t, size_t>> _pieces(const std::vector<std::string>& lines, size_t begin, size_t end,
                                               int indent) {
  std::vector<std::pair<size_t, size_t>> out;
  // A line indented less than `indent` closes the enclosing value and ends the search.
  size_t stop = end;
  for (size_t i = begin; i < end; ++i) {
    const int in = _indent(lines[i]);
    if (in < 0) continue;
    if (in < indent) {
      stop = i;
      break;
    }
    const char c = lines[i][static_cast<size_t>(in)];
    // A closing bracket at this indent stays with the piece it closes. For indent 2, the lines
    // `"a": 1,` then `"b": {`, a deeper line and `},` give the pieces [0,1) and [1,4).
    if (in == indent && c != '}' && c != ']') {
      if (!out.empty()) out.back().second = i;
      out.push_back({i, end});
    }
  }
  if (!out.empty()) out.back().second = stop;
  return out;
}

// Trailing commas are cut so that the piece can be wrapped in brackets of its own: `"a": 1,`
// becomes `"a": 1`.
std::string _joined(const std::vector<std::string>& lines, size_t begin, size_t end) {
  std::string text;
  for (size_t i = begin; i < end; ++i) text += lines[i] + '\n';
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == ',')) text.pop_back();
  return text;
}

}  // namespace

// Expects members indented by 2 and their children by 4; text on a single line gives an empty
// object. Damage deeper than that costs the whole child it lies in.
OrderedJson salvage_json_members(const QByteArray& text) {
  OrderedJson out = OrderedJson::object();
  std::vector<std::string> lines;
  for (const QByteArray& line : text.split('\n')) {
    std::string l = line.toStdString();
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(std::move(l));
  }
  // The members start after the opening brace of the top-level object.
  size_t first_member = 0;
  while (first_member < lines.size() && _indent(lines[first_member]) < 0) ++first_member;
  if (first_member >= lines.size() || lines[first_member].rfind('{', 0) != 0) return out;
  for (const auto& [begin, end] : _pieces(lines, first_member + 1, lines.size(), 2)) {
    if (auto member = json_parse('{' + _joined(lines, begin, end) + '}'); member && member->is_object()) {
      // Assigned by key, so a later member of the same name replaces an earlier one.
      for (auto it = member->begin(); it != member->end(); ++it) out[it.key()] = it.value();
      continue;
    }
    // `  "key": {` or `  "key": [` opening a member that does not parse as a whole.
    const std::string& first = lines[begin];
    // For `  "view": {` the match is at 7, the closing quote of the key; the opener is read from
    // 10 and the key from 2, six characters long with its quotes.
    const size_t colon = first.rfind("\": ");
    if (colon == std::string::npos || colon + 3 >= first.size()) continue;
    const std::string opener = first.substr(colon + 3);
    // A damaged member that does not open a container on its first line is dropped whole.
    if (opener != "{" && opener != "[") continue;
    // Parsed as JSON so that escapes in the key are resolved.
    const auto key = json_parse(first.substr(static_cast<size_t>(_indent(first)), colon - _indent(first) + 1));
    if (!key || !key->is_string()) continue;
    OrderedJson kept = opener == "{" ? OrderedJson::object() : OrderedJson::array();
    for (const auto& [b, e] : _pieces(lines, begin + 1, end, 4)) {
      const std::string piece = _joined(lines, b, e);
      const auto parsed = json_parse(opener == "{" ? '{' + piece + '}' : '[' + piece + ']');
      // A broken child is left out; in an array the later elements move up, so their positions can
      // change.
      if (!parsed) continue;
      if (opener == "{") {
        for (auto it = parsed->begin(); it != parsed->end(); ++it) kept[it.key()] = it.value();
      } else {
        for (const auto& v : *parsed) kept.push_back(v);
      }
    }
    out[key->get<std::string>()] = std::move(kept);
  }
  return out;
}

QByteArray json_file_bytes(const OrderedJson& value) {
  std::string text = json_dump(value, 2);
  text.push_back('\n');
  return QByteArray::fromStdString(text);
}

// If building the text throws, nothing is queued and `done` is called with false before this
// function returns.
void queue_json_file_write(const QString& path, const OrderedJson& value, QueuedWriteOptions options) {
  QByteArray bytes;
  try {
    bytes = json_file_bytes(value);
  } catch (const std::exception& e) {
    if (options.done) options.done(false, QString::fromUtf8(e.what()));
    return;
  }
  queue_atomic_write(path, std::move(bytes), std::move(options));
}

bool write_json_file(const QString& path, const OrderedJson& value, QString* error, WriteSync sync, int mode) {
  try {
    std::string text = json_dump(value, 2);
    text.push_back('\n');
    // A negative mode means that no file mode was asked for.
    if (mode < 0) return atomic_write_file(path, QByteArray::fromStdString(text), error, sync);
    const QByteArray bytes = QByteArray::fromStdString(text);
    // A short write makes the callback return false.
    return atomic_write_with_mode(
        path, static_cast<unsigned>(mode), [&bytes](QIODevice& out) { return out.write(bytes) == bytes.size(); }, error,
        sync);
  } catch (const std::exception& e) {
    if (error) *error = QString::fromUtf8(e.what());
    return false;
  }
}

// The fallback also covers a null or a value of another type; nothing is converted, so the number
// 5 does not become "5".
QString json_string(const OrderedJson& obj, const char* key, const QString& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return QString::fromStdString(it->get<std::string>());
}

// Takes only true and false; 0, 1 and "true" give the fallback.
bool json_bool(const OrderedJson& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// Integers are accepted too and become doubles, exact up to 2^53: 9007199254740993 comes back as
// 9007199254740992.
double json_number(const OrderedJson& obj, const char* key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  return it->get<double>();
}
