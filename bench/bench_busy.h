// Busy loops beside a benchmark's runs: a loaded machine, made on purpose and ended by the ids
// of the loops started here.
#pragma once

#include <QProcess>
#include <QStringList>

#include <memory>
#include <vector>

struct BenchBusyLoops {
  std::vector<std::unique_ptr<QProcess>> loops;
  explicit BenchBusyLoops(int n) {
    for (int i = 0; i < n; ++i) {
      auto p = std::make_unique<QProcess>();
      p->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
      p->waitForStarted(5000);
      loops.push_back(std::move(p));
    }
  }
  ~BenchBusyLoops() {
    for (auto& p : loops) {
      p->kill();
      p->waitForFinished(5000);
    }
  }
};
