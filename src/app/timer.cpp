#include "app/timer.h"

namespace mavik {

TTimer::TTimer(QObject* parent) : QObject(parent) {
  timer_.setTimerType(Qt::CoarseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] {
    if (onTimer_) onTimer_(this);
  });
}

void TTimer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Update(true);
}

void TTimer::SetInterval(int milliseconds) {
  if (milliseconds == interval_) return;
  interval_ = milliseconds;
  Update(true);
}

void TTimer::SetOnTimer(TNotifyEvent handler) {
  const bool had = static_cast<bool>(onTimer_);
  onTimer_ = std::move(handler);
  Update(had != static_cast<bool>(onTimer_));
}

void TTimer::Update(bool restart) {
  const bool run = enabled_ && interval_ > 0 && onTimer_;
  if (!run) {
    timer_.stop();
  } else if (restart || !timer_.isActive()) {
    timer_.start(interval_);
  }
}

}  // namespace mavik
