// A timer with the semantics the forms rely on: Enabled and Interval are
// independent properties, and it ticks only while it is enabled, its interval
// is above 0 and OnTimer is assigned.
#pragma once
#include <QObject>
#include <QTimer>
#include <functional>

namespace mavik {

// An event handler; its argument is the object that raised the event.
using TNotifyEvent = std::function<void(QObject* Sender)>;

class TTimer : public QObject {
  Q_OBJECT
 public:
  // Enabled, interval 1000 ms, no handler (as a freshly placed timer).
  explicit TTimer(QObject* parent = nullptr);

  bool Enabled() const { return enabled_; }
  // Enabling a running timer leaves its countdown alone; disabling and
  // enabling again starts a new one.
  void SetEnabled(bool enabled);

  int Interval() const { return interval_; }
  // Milliseconds. An unchanged interval keeps the running countdown; a
  // changed one starts a new countdown; 0 (or less) stops the ticks while
  // leaving Enabled as it is.
  void SetInterval(int milliseconds);

  // Called on every tick with this timer as Sender. Assign it through
  // SetOnTimer so that a timer waiting for its handler starts.
  const TNotifyEvent& OnTimer() const { return onTimer_; }
  void SetOnTimer(TNotifyEvent handler);

  // True while a countdown runs (enabled, interval above 0, handler set).
  bool Running() const { return timer_.isActive(); }
  // Milliseconds left in the running countdown; -1 when not running.
  int RemainingTime() const { return timer_.remainingTime(); }

 private:
  void Update(bool restart);

  QTimer timer_;
  bool enabled_ = true;
  int interval_ = 1000;
  TNotifyEvent onTimer_;
};

}  // namespace mavik
