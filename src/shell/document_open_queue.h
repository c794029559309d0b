// Several documents opened one after the other, in the order they were asked for.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

#include <functional>

// Opens queued paths strictly in turn: the next opening starts only after the previous one
// has finished, and at least `min_interval_ms` after it started; with a timer per path tabs
// would come in the order the conversions finish.
class DocumentOpenQueue : public QObject {
 public:
  // An opening that has finished when it returns.
  DocumentOpenQueue(std::function<void(const QString&)> open, int min_interval_ms, QObject* parent = nullptr);
  // An opening that goes on after it returns (a conversion on a job) and calls `finished`
  // (once) when it is over.
  using AsyncOpen = std::function<void(const QString& path, std::function<void()> finished)>;
  DocumentOpenQueue(AsyncOpen open, int min_interval_ms, QObject* parent = nullptr);

  // Adds paths behind those waiting; the first of an idle queue opens on the next turn of
  // the event loop.
  void enqueue(const QStringList& paths);
  bool busy() const { return running_ || !pending_.isEmpty(); }

 private:
  void _open_next();
  void _schedule_next(int delay_ms);

  AsyncOpen open_;
  int min_interval_ms_;
  QStringList pending_;
  bool running_ = false;
  bool scheduled_ = false;
};
