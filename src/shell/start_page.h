// The start page shown while no document is open.
#pragma once

class QWidget;

constexpr const char* START_PAGE_TITLE = "OLVEN使用指南";
constexpr const char* START_PAGE_MAKER = "Kavoro";
// The maker has no address of its own to show yet; the footer then names the maker alone.
constexpr const char* START_PAGE_MAKER_ADDRESS = "";

// Builds the guide: title, two rows of four tip columns, and the maker's footer. The
// title label's object name is "startPageTitle".
QWidget* build_start_page(QWidget* parent = nullptr);
// The page alone, its background and margins, without the guide: a start that opens a
// document shows that document first, and the guide only if it is still wanted.
QWidget* build_start_page_frame(QWidget* parent = nullptr);
// Puts the guide into a page from build_start_page_frame; false when it is there already.
bool fill_start_page(QWidget* page);
