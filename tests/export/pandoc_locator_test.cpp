// Where Word export finds pandoc, and what it says when there is none.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <gtest/gtest.h>

#include "export/pandoc_locator.h"
#include "support/test_support.h"

namespace {

// Drives the pandoc lookup against throwaway folders, with small shell stubs in place of the real
// program, so no installed pandoc is needed. The helper writes a stub, with or without the execute
// bit, and returns its path, which the tests compare with what the lookup reports. The functions
// ending in `_in` take the home folder and the search path as arguments. The tests of the
// environment set variables instead, which the whole process shares.
QString write_program(const QString& path, bool executable = true) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  write_test_file(path, "#!/bin/sh\nexit 0\n");
  QFile::setPermissions(path, executable ? (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
                                         : (QFile::ReadOwner | QFile::WriteOwner));
  return path;
}

}  // namespace

TEST(PandocLocator, PortableCopyComesBeforePathAndPathBeforeNothing) {
  const QString home = make_test_dir("locator_home");
  const QString bin = make_test_dir("locator_bin");
  const QString on_path = write_program(bin + "/pandoc");
  const QString portable = write_program(home + "/.olven/pandoc/bin/pandoc");
  EXPECT_EQ(portable, _olven_portable_pandoc_executable(home));

  EXPECT_EQ(_find_pandoc_executable_in({home, bin}), portable);
  EXPECT_EQ(_find_pandoc_executable_in({home, QString()}), portable);
  // With the portable copy gone, the same two calls are repeated: the first must fall back to the
  // search path, and the second, which has no search path, must give an empty string.
  QFile::remove(portable);
  EXPECT_EQ(_find_pandoc_executable_in({home, bin}), QFileInfo(on_path).absoluteFilePath());
  EXPECT_TRUE(_find_pandoc_executable_in({home, QString()}).isEmpty());
}

TEST(PandocLocator, PathLookupTakesTheFirstExecutableFile) {
  const QString a = make_test_dir("path_a");  // a folder named pandoc
  QDir().mkpath(a + "/pandoc");
  const QString b = make_test_dir("path_b");  // not executable
  write_program(b + "/pandoc", false);
  const QString c = make_test_dir("path_c");
  const QString good = write_program(c + "/pandoc");
  const QString d = make_test_dir("path_d");
  write_program(d + "/pandoc");
  // The folder in `a` and the plain file in `b` are passed over, `c` wins, and `d` is valid but
  // comes too late. The doubled colons add empty entries, which must neither match nor end the
  // search.
  EXPECT_EQ(_find_executable_on_path("pandoc", "::" + a + ":" + b + "::" + c + ":" + d), good);
  EXPECT_TRUE(_find_executable_on_path("pandoc", a + ":" + b).isEmpty());
}

TEST(PandocLocator, FindUsesTheEnvironmentAndFindsNothingWithAnEmptyPath) {
  const QByteArray saved = qgetenv("PATH");
  qputenv("PATH", "");
  EXPECT_TRUE(find_pandoc_executable().isEmpty());
  const QString bin = make_test_dir("env_bin");
  const QString on_path = write_program(bin + "/pandoc");
  // The environment holds bytes, so the folder name goes through Qt's file name encoding.
  qputenv("PATH", QFile::encodeName(bin));
  EXPECT_EQ(find_pandoc_executable(), on_path);
  // Later code and child processes in this process read the same variable.
  qputenv("PATH", saved);
}

TEST(PandocLocator, WithoutPandocTheMessageNamesTheInstallPage) {
  PandocSettings settings;
  settings.install_page_url = "http://127.0.0.1:9/install";
  settings.winget_id = "Example.Pandoc";
  // An empty home folder and a null search path leave no candidate at all.
  const EnsurePandocResult r = _ensure_pandoc_executable_in({make_test_dir("empty_home"), QString()}, settings);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.kind, PandocMissingKind::NotInstalled);
  EXPECT_EQ(r.message, QStringLiteral("未找到 Pandoc。Word 导出需先安装 Pandoc：\nhttp://127.0.0.1:9/install"));
  EXPECT_EQ(_pandoc_not_installed_message_with_winget(settings),
            QStringLiteral("未找到 Pandoc。Word 导出需先安装 Pandoc：\nhttp://127.0.0.1:9/install\n\n"
                           "Windows 可执行：winget install --id Example.Pandoc"));

  // Without an install page the box ended at the colon.
  EXPECT_EQ(_pandoc_not_installed_message(PandocSettings{}),
            QStringLiteral("未找到 Pandoc。Word 导出需先安装 Pandoc：\n在终端执行 sudo apt-get install pandoc（Debian 软件包 pandoc）"));

  // The install page is still set here, yet a found program must leave the message empty.
  const QString bin = make_test_dir("ensure_bin");
  const QString on_path = write_program(bin + "/pandoc");
  const EnsurePandocResult found = _ensure_pandoc_executable_in({make_test_dir("empty_home2"), bin}, settings);
  EXPECT_EQ(found.path, on_path);
  EXPECT_TRUE(found.message.isEmpty());
}

TEST(PandocLocator, InstallPageComesFromTheEnvironment) {
  // The blanks around the address are trimmed when the settings are read.
  qputenv(OLVEN_PANDOC_INSTALL_PAGE_URL_ENV, " http://127.0.0.1:9/pandoc ");
  qputenv(OLVEN_PANDOC_WINGET_ID_ENV, "Id.X");
  const PandocSettings s = pandoc_settings_from_environment();
  EXPECT_EQ(s.install_page_url, "http://127.0.0.1:9/pandoc");
  EXPECT_EQ(s.winget_id, "Id.X");
  qunsetenv(OLVEN_PANDOC_INSTALL_PAGE_URL_ENV);
  // The settings are read again on each call, so unsetting the variable shows at once.
  EXPECT_TRUE(pandoc_settings_from_environment().install_page_url.isEmpty());
}

TEST(PandocLocator, CleanupDeletesOnlyAnExistingFileAndNeverFails) {
  const QString dir = make_test_dir("cleanup");
  const QString file = write_test_file(dir + "/.a._word_export.md", "x");
  _cleanup_temp_markdown_export(file);
  EXPECT_FALSE(QFileInfo::exists(file));
  // A file already gone, a null path and a folder must each be ignored, and the folder must
  // survive.
  _cleanup_temp_markdown_export(file);
  _cleanup_temp_markdown_export(QString());
  QDir().mkpath(dir + "/sub");
  _cleanup_temp_markdown_export(dir + "/sub");
  EXPECT_TRUE(QFileInfo(dir + "/sub").isDir());
}
