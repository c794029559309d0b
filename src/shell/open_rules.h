// Rules of the opening road that need no window: the source format, the open dialog's
// filter and the selection of dropped files.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

// "epub", "md", "mupdf", "image" or "pdf", from the extension (any case).
QString source_format_for_path(const QString& filepath);

// The open dialog's filter entries joined by ";;".
QString open_dialog_filter();

// The local files among dropped addresses that are supported documents, in order.
QStringList supported_local_files(const QList<QUrl>& urls);

// Delay of the i-th (0-based) of several documents opened at once.
constexpr int MULTI_OPEN_INTERVAL_MS = 300;
