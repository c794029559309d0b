// Per-document cache names: the hash of the path beside the stem, and the name-length bound.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include "core/atomic_file.h"
#include "core/cache_names.h"

TEST(DocumentCacheFileName, HashOfThePathBesideTheStemWithinTheNameLimit) {
  const QString long_chinese = QString(80, QChar(0x6587));  // 80 × "文", 240 bytes
  const QString long_emoji = QString::fromUcs4(std::u32string(70, U'\U0001F600').c_str());  // 280 bytes
  const QByteArray long_suffix(260, 's');  // kept alive: the table holds only its pointer
  // The first two rows share a stem and differ only in path, so the hash alone keeps their caches
  // apart. The row with an empty identity expects no hash part at all.
  const struct {
    const char* prefix;
    QString stem;
    const char* identity;
    const char* suffix;
    // Bytes to keep free behind the name: the check below adds them to the UTF-8 length before
    // comparing it with the limit.
    int reserve;
    const char* expected;  // nullptr: only the bound and the ends are checked
  } cases[] = {
      {"ocr_cache_", "report", "/docs/report.pdf", ".json", 7, "ocr_cache_report_6f2b1568.json"},
      {"ocr_cache_", "report", "/other/report.pdf", ".json", 7, "ocr_cache_report_14d2ccb9.json"},
      {"tts_", QStringLiteral("报告"), "/docs/报告.epub", "_p3_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3", 18,
       "tts_报告_bdaf1db3_p3_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3"},
      {"ocr_search_cache_", "unknown", "", ".json", 7, "ocr_search_cache_unknown.json"},
      {"tts_", long_chinese, "/docs/long.pdf", "_p12_zh-CN-XiaoxiaoNeural_+100%+f_ocr_cloud.mp3", 18, nullptr},
      {"ocr_cache_", long_emoji, "/docs/e.pdf", ".json", 7, nullptr},
      {"x_", QString(300, QLatin1Char('a')), "/a", long_suffix.constData(), 0, nullptr},
  };
  for (const auto& c : cases) {
    const QString name = document_cache_file_name(QString::fromUtf8(c.prefix), c.stem, QString::fromUtf8(c.identity),
                                                  QString::fromUtf8(c.suffix), c.reserve);
    SCOPED_TRACE(name.toStdString());
    if (c.expected) EXPECT_EQ(name, QString::fromUtf8(c.expected));
    EXPECT_TRUE(name.startsWith(QString::fromUtf8(c.prefix)));
    EXPECT_TRUE(name.endsWith(QString::fromUtf8(c.suffix)));
    // Cut on whole characters: the name round-trips through UTF-8.
    EXPECT_EQ(QString::fromUtf8(name.toUtf8()), name);
    // Leaves out the row with the 260-byte suffix. The check above wants a suffix kept whole, and
    // this one alone is longer than the 255 bytes a Linux file name may have, so cutting the stem
    // could not help.
    if (QString::fromUtf8(c.suffix).size() < 200) {
      EXPECT_LE(name.toUtf8().size() + c.reserve, CACHE_FILE_NAME_MAX_BYTES);
      if (*c.identity) EXPECT_TRUE(name.contains(document_path_hash(QString::fromUtf8(c.identity))));
    }
  }
}

TEST(DocumentCacheFileName, LongestNameWasTooLongForTheAtomicWritersScratchName) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // 120 characters of three bytes make a 360-byte stem, so the name has to be cut. No reserve is
  // passed, so the default one is under test.
  const QString name = document_cache_file_name(QStringLiteral("ocr_cache_"), QString(120, QChar(0x6587)),
                                                QStringLiteral("/docs/long.pdf"), QStringLiteral(".json"));
  // Keeps the test meaningful: a name well below the limit would be written without trouble and
  // prove nothing about the room left for the scratch name.
  ASSERT_GT(name.toUtf8().size(), CACHE_FILE_NAME_MAX_BYTES - 2 * CACHE_FILE_NAME_WRITE_RESERVE_BYTES);
  QString error;
  EXPECT_TRUE(atomic_write_file(dir.filePath(name), QByteArray("{}"), &error)) << error.toStdString();
  EXPECT_TRUE(QFileInfo::exists(dir.filePath(name)));
}
