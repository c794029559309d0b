// Finding the pandoc executable for Word export, and the message when there is none.
#include "export/pandoc_locator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>

namespace {

// Unset, empty and all-blank variables come back alike as an empty string, so callers need only
// test isEmpty().
QString _env(const char* name) {
  const char* value = std::getenv(name);
  return value ? QString::fromLocal8Bit(value).trimmed() : QString();
}

}  // namespace

PandocSettings pandoc_settings_from_environment() {
  PandocSettings s;
  s.install_page_url = _env(OLVEN_PANDOC_INSTALL_PAGE_URL_ENV);
  s.winget_id = _env(OLVEN_PANDOC_WINGET_ID_ENV);
  return s;
}

const PandocSettings& pandoc_settings() {
  static const PandocSettings settings = pandoc_settings_from_environment();
  return settings;
}

PandocSearch pandoc_search_from_environment() {
  PandocSearch s;
  s.home_dir = QDir::homePath();
  const char* path = std::getenv("PATH");
  // Read directly and not through _env, whose trimming would alter a folder name that ends in a
  // space.
  s.path_env = path ? QString::fromLocal8Bit(path) : QString();
  return s;
}

QString _olven_pandoc_install_dir(const QString& home_dir) {
  return QDir(home_dir).filePath(QString::fromLatin1(OLVEN_HOME_DIR_NAME) + QLatin1Char('/') +
                                 QString::fromLatin1(OLVEN_PANDOC_DIR_NAME));
}

QString _olven_portable_pandoc_executable(const QString& home_dir) {
  return QDir(_olven_pandoc_install_dir(home_dir)).filePath(QStringLiteral("bin/pandoc"));
}

QString _find_executable_on_path(const QString& name, const QString& path_env) {
  // Folders are tried in PATH's own order and the first hit wins, as a shell would do.
  // "/usr/bin::/opt/bin" gives two folders, not three.
  for (const QString& dir : path_env.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
    const QFileInfo candidate(QDir(dir).filePath(name));
    // Both tests are needed: a folder called "pandoc" normally has its execute bit set as well.
    if (candidate.isFile() && candidate.isExecutable()) return candidate.absoluteFilePath();
  }
  return QString();
}

QString _find_pandoc_executable_in(const PandocSearch& search) {
  // With an empty home the portable path would be relative and so depend on the current folder.
  if (!search.home_dir.isEmpty()) {
    const QString portable = _olven_portable_pandoc_executable(search.home_dir);
    if (QFileInfo(portable).isFile()) return portable;
  }
  return _find_executable_on_path(QStringLiteral("pandoc"), search.path_env);
}

QString find_pandoc_executable() { return _find_pandoc_executable_in(pandoc_search_from_environment()); }

QString _pandoc_not_installed_message(const PandocSettings& settings) {
  // No install page is built in: without one, how this system installs it.
  const QString where = settings.install_page_url.trimmed().isEmpty() ? PANDOC_SYSTEM_INSTALL_HINT
                                                                      : settings.install_page_url;
  return QStringLiteral("未找到 Pandoc。Word 导出需先安装 Pandoc：\n") + where;
}

QString _pandoc_not_installed_message_with_winget(const PandocSettings& settings) {
  return _pandoc_not_installed_message(settings) + QStringLiteral("\n\nWindows 可执行：winget install --id ") +
         settings.winget_id;
}

EnsurePandocResult _ensure_pandoc_executable_in(const PandocSearch& search, const PandocSettings& settings) {
  EnsurePandocResult r;
  // The path alone decides ok(); kind and message are filled only when it is empty, so the three
  // fields always agree.
  r.path = _find_pandoc_executable_in(search);
  if (r.path.isEmpty()) {
    r.kind = PandocMissingKind::NotInstalled;
    r.message = _pandoc_not_installed_message(settings);
  }
  return r;
}

EnsurePandocResult ensure_pandoc_executable(const std::function<void(int, const QString&)>& on_progress) {
  (void)on_progress;
  // The search reads the environment and the disk on each call, while the settings are the cached
  // ones. A pandoc installed during the run is therefore found, but a changed install page is not
  // noticed.
  return _ensure_pandoc_executable_in(pandoc_search_from_environment(), pandoc_settings());
}

void _cleanup_temp_markdown_export(const QString& path) {
  if (path.isEmpty()) return;
  const QFileInfo info(path);
  // A folder is left alone, and so is a link whose target is gone, because exists() follows links.
  // The result of remove() is ignored, so a file that cannot be deleted simply stays.
  if (info.exists() && !info.isDir()) QFile::remove(path);
}
