// Program entry.
#include <QCoreApplication>

#include <cstdlib>
#include <cstring>

#include "shell/app_entry.h"

namespace {

// Whether Qt will draw on X11 (its default platform here): the web panel then runs in a
// process of its own, so no widget of the reader draws with OpenGL.
bool platform_is_xcb(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
      return i + 1 < argc && std::strncmp(argv[i + 1], "xcb", 3) == 0;
  const char* env = std::getenv("QT_QPA_PLATFORM");
  return !env || !*env || std::strncmp(env, "xcb", 3) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Widgets that may hold OpenGL children make the first window load the GL stack (Mesa and
  // its compiler, a sixth of the start's CPU) that nothing of the reader uses on X11.
  if (platform_is_xcb(argc, argv)) QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
  return olven_main(argc, argv);
}
