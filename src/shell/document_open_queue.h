// Several documents opened one after the other, in the order they were asked for.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

#include <functional>

// Opens queued paths strictly in turn: the next opening starts only after the previous one
// has returned, and at least `min_interval_ms` after it started. An opening that converts
// runs a nested event loop: with a timer per path the next document would start inside it,
// and tabs would come in the order the conversions finish.
class DocumentOpenQueue : public QObject {
 public:
  DocumentOpenQueue(std::function<void(const QString&)> open, int min_interval_ms, QObject* parent = nullptr);

  // Adds paths behind those waiting; the first of an idle queue opens on the next turn of
  // the event loop.
  void enqueue(const QStringList& paths);
  bool busy() const { return running_ || !pending_.isEmpty(); }

 private:
  void _open_next();
  void _schedule_next(int delay_ms);

  std::function<void(const QString&)> open_;
  int min_interval_ms_;
  QStringList pending_;
  bool running_ = false;
  bool scheduled_ = false;
};
