// The window title rule.
#include "shell/window_title.h"

// Builds the title from the playback state, falling back to a generic playing title when path,
// page or file name is missing.
QString compose_window_title(bool is_playing, const std::optional<QString>& playing_filepath,
                             const std::optional<int>& playing_page, bool playing_is_dual_page,
                             const std::optional<QString>& filename, int page_count) {
  if (!is_playing) return QStringLiteral("OLVEN");
  if (!playing_filepath || playing_filepath->isEmpty() || !playing_page || !filename)
    return QStringLiteral("OLVEN - 正在播放");
  const int p = *playing_page;
  // Indexes start at 0: with p = 4, ten pages give "5-6", but five pages give just 5.
  if (playing_is_dual_page && p + 1 < page_count)
    return QStringLiteral("OLVEN - %1 - 正在播放第%2-%3页").arg(*filename).arg(p + 1).arg(p + 2);
  return QStringLiteral("OLVEN - %1 - 正在播放第%2页").arg(*filename).arg(p + 1);
}
