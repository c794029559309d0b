// The main window's title from the read-aloud state.
#pragma once

#include <QString>

#include <optional>

// `filename` is the file name of the tab that shows the document being read (none when no
// tab shows it); `page_count` is that document's page count.
QString compose_window_title(bool is_playing, const std::optional<QString>& playing_filepath,
                             const std::optional<int>& playing_page, bool playing_is_dual_page,
                             const std::optional<QString>& filename, int page_count);
