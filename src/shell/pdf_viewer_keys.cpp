// Global hotkeys of the main window.
#include "shell/pdf_viewer.h"

// Removes the window's hotkey filter; filled in with the hotkeys.
void PDFViewer::_unregister_viewer_hotkeys() { _hotkeys_registered = false; }
