// Finding the pandoc executable for Word export, and the message when there is none.
#pragma once

#include <QString>

#include <functional>

// The portable copy lives in the home folder: ~/.olven/pandoc/bin/pandoc.
constexpr const char* OLVEN_HOME_DIR_NAME = ".olven";
constexpr const char* OLVEN_PANDOC_DIR_NAME = "pandoc";
// Environment variables holding the hints shown when pandoc is missing (nothing built in).
constexpr const char* OLVEN_PANDOC_INSTALL_PAGE_URL_ENV = "OLVEN_PANDOC_INSTALL_PAGE_URL";
constexpr const char* OLVEN_PANDOC_WINGET_ID_ENV = "OLVEN_PANDOC_WINGET_ID";

struct PandocSettings {
  QString install_page_url;  // OLVEN_PANDOC_INSTALL_PAGE_URL
  QString winget_id;         // OLVEN_PANDOC_WINGET_ID
};

// Read from the environment on first use, then kept for the run; thread-safe.
const PandocSettings& pandoc_settings();
PandocSettings pandoc_settings_from_environment();

// Where pandoc is looked for: the home folder (for the portable copy) and the PATH value.
struct PandocSearch {
  QString home_dir;
  QString path_env;
};
PandocSearch pandoc_search_from_environment();

// ~/.olven/pandoc and its bin/pandoc.
QString _olven_pandoc_install_dir(const QString& home_dir);
QString _olven_portable_pandoc_executable(const QString& home_dir);

// The first regular, executable file `name` in the folders of a PATH value; empty folder
// entries (which would mean the current folder) are skipped.
QString _find_executable_on_path(const QString& name, const QString& path_env);

// The portable copy when it is a file, else "pandoc" on PATH; empty when neither exists.
// Looks afresh on every call; takes no lock.
QString find_pandoc_executable();
QString _find_pandoc_executable_in(const PandocSearch& search);

enum class PandocMissingKind { None, NotInstalled };

struct EnsurePandocResult {
  QString path;  // set when pandoc can be used
  PandocMissingKind kind = PandocMissingKind::None;
  QString message;  // for people, set when path is empty
  bool ok() const { return !path.isEmpty(); }
};

// How pandoc is installed on this system when no install page is configured.
inline const QString PANDOC_SYSTEM_INSTALL_HINT =
    QStringLiteral("在终端执行 sudo apt-get install pandoc（Debian 软件包 pandoc）");

// "未找到 Pandoc。Word 导出需先安装 Pandoc：" and the install page (or PANDOC_SYSTEM_INSTALL_HINT).
QString _pandoc_not_installed_message(const PandocSettings& settings);
// The same with the Windows package-manager hint, as the conversion reports it.
QString _pandoc_not_installed_message_with_winget(const PandocSettings& settings);

// On this system pandoc is never installed by the program (the portable download is a
// Windows archive): without a pandoc the result carries the install hint. `on_progress`
// (value 0..100, label) is reserved for an installer and not called here.
EnsurePandocResult ensure_pandoc_executable(
    const std::function<void(int, const QString&)>& on_progress = {});
EnsurePandocResult _ensure_pandoc_executable_in(const PandocSearch& search, const PandocSettings& settings);

// Deletes the file at `path` when there is one; never fails.
void _cleanup_temp_markdown_export(const QString& path);
