// A pandoc stand-in for the Word export tests: it records its calls and writes a small target.
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

#include <vector>

#include "support/test_support.h"

enum class Pandoc { Write, Fail, WriteThenFail };

// A pandoc stand-in: records each call's arguments in args.log, keeps a copy of its input and
// writes a small target (or fails with 1000 "E" on its error stream).
inline QString write_fake_pandoc(const QString& dir, Pandoc mode) {
  const QString log = dir + "/args.log";
  QString body = "out=''; prev=''\nfor a in \"$@\"; do [ \"$prev\" = \"-o\" ] && out=\"$a\"; prev=\"$a\"; done\n"
                 "cp \"$1\" '" + dir + "/pandoc_input.md'\n";
  if (mode != Pandoc::Fail) body += "printf 'docx' > \"$out\"\n";
  body += mode == Pandoc::Write ? QString("exit 0\n") : QString("head -c 1000 /dev/zero | tr '\\0' E >&2\nexit 3\n");
  const QString script = "#!/bin/sh\nprintf '%s\\n' \"=== $#\" >> '" + log + "'\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n"
                         "if [ \"$1\" = \"--help\" ]; then echo '  --mathml'; exit 0; fi\n"
                         "if [ \"$1\" = \"--print-default-data-file\" ]; then exit 1; fi\n" + body;
  const QString path = dir + "/pandoc";
  write_test_file(path, script.toUtf8());
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

// The conversion call's arguments (not the help or reference-document probes).
inline QStringList conversion_call(const QString& dir) {
  QFile f(dir + "/args.log");
  if (!f.open(QIODevice::ReadOnly)) return {};
  std::vector<QStringList> calls;
  for (const QString& line : QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)) {
    if (line.startsWith("=== ")) calls.emplace_back();
    else if (!calls.empty()) calls.back() << line;
  }
  for (const QStringList& call : calls)
    if (!call.isEmpty() && !call.first().startsWith("--")) return call;
  return {};
}

