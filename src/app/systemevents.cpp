#include "app/systemevents.h"

#ifdef Q_OS_LINUX
#include <QDBusConnection>
#endif

namespace mavik {

TSystemEvents::TSystemEvents(QObject* owner) : QObject(owner) {
#ifdef Q_OS_LINUX
  QDBusConnection bus = QDBusConnection::systemBus();
  if (bus.isConnected()) {
    bus.connect(QString::fromLatin1(kLogindService), QString::fromLatin1(kLogindPath),
                QString::fromLatin1(kLogindInterface), QStringLiteral("PrepareForSleep"), this,
                SLOT(OnPrepareForSleep(bool)));
  }
#endif
  if (QNetworkInformation::instance() == nullptr) QNetworkInformation::loadDefaultBackend();
  QNetworkInformation* information = QNetworkInformation::instance();
  if (information != nullptr && information->supports(QNetworkInformation::Feature::Reachability)) {
    watchesNetwork_ = true;
    connect(information, &QNetworkInformation::reachabilityChanged, this, &TSystemEvents::OnReachability);
    OnReachability(information->reachability());
  }
}

TSystemEvents::~TSystemEvents() = default;

void TSystemEvents::OnPrepareForSleep(bool sleeping) {
  if (!sleeping) emit Resumed();
}

void TSystemEvents::OnReachability(QNetworkInformation::Reachability reachability) {
  using Reachability = QNetworkInformation::Reachability;
  if (reachability == Reachability::Unknown) return;
  const bool back = known_ && last_ != Reachability::Online && reachability == Reachability::Online;
  known_ = true;
  last_ = reachability;
  if (back) emit NetworkBack();
}

}  // namespace mavik
