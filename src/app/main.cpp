// Program entry.
#include <QApplication>
#include <QLabel>

#include "core/capabilities.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  detect_capabilities();
  QLabel label(QStringLiteral("OLVEN"));
  label.show();
  return app.exec();
}
