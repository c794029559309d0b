// Finding and removing export scratch that no running export holds.
#include "export/export_scratch.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

#include "export/pandoc_command.h"
#include "export/save_as_word_worker.h"

// Recognises leftover export files by their names alone and deletes them. The process id in a name
// lets the sweep of the temporary folder spare files whose owner still runs, as told by
// holder_alive. The sweep beside a target has no such check and relies on the caller to name only
// its own targets. Both count just the files that were really removed.
QString export_scratch_owner_tag() { return QStringLiteral(".p%1").arg(static_cast<long long>(::getpid())); }

QStringList stale_export_scratch_names(const QStringList& names, const std::function<bool(long long pid)>& holder_alive) {
  // The Word stage's Markdown (and its prepared copy) and pandoc's working copy, also as the
  // atomic writer's hidden scratch of them.
  static const QRegularExpression word_md(QStringLiteral("^\\..*?(?:\\.p(\\d+))?") +
                                          QRegularExpression::escape(QString::fromLatin1(WORD_EXPORT_HIDDEN_MARKDOWN_SUFFIX)) +
                                          QStringLiteral("(?:") +
                                          QRegularExpression::escape(QString::fromLatin1(PANDOC_PREPARED_MARKDOWN_SUFFIX)) +
                                          QStringLiteral(")?(?:\\.[0-9a-z]+\\.tmp)?$"));
  // ".word_export_4711_aB3xYz.docx" gives the owner 4711; ".word_export_aB3xYz.docx" matches
  // without one.
  static const QRegularExpression word_docx(QStringLiteral("^\\.word_export_(?:(\\d+)_)?[A-Za-z0-9]+\\.docx$"));
  QStringList stale;
  for (const QString& name : names) {
    QRegularExpressionMatch m = word_md.match(name);
    if (!m.hasMatch()) m = word_docx.match(name);
    if (!m.hasMatch()) continue;
    const QString owner = m.captured(1);
    // Without a holder_alive function every matching name counts as stale.
    if (owner.isEmpty() || !holder_alive || !holder_alive(owner.toLongLong())) stale << name;
  }
  return stale;
}

int remove_stale_export_scratch(const QString& folder, const std::function<bool(long long pid)>& holder_alive) {
  const QDir dir(folder);
  const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  int removed = 0;
  for (const QString& name : stale_export_scratch_names(names, holder_alive)) {
    if (QFile::remove(dir.filePath(name))) ++removed;
  }
  return removed;
}

QRegularExpression export_scratch_beside_pattern(const QString& target_name_pattern) {
  // The group keeps alternatives in the target pattern inside the anchors. For "a.mp3" both
  // ".a.mp3.x1.tmp" and the nested "..a.mp3.x1.tmp.y2.tmp" match.
  return QRegularExpression(QStringLiteral("^\\.{1,2}(?:%1)\\.[0-9a-z]+\\.tmp(?:\\.[0-9a-z]+\\.tmp)?$").arg(target_name_pattern));
}

int remove_own_scratch_beside(const QString& folder, const QString& target_name_pattern) {
  const QRegularExpression re = export_scratch_beside_pattern(target_name_pattern);
  const QDir dir(folder);
  int removed = 0;
  for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    if (re.match(name).hasMatch() && QFile::remove(dir.filePath(name))) ++removed;
  }
  return removed;
}
