#include "app/trayicon.h"

#include <QApplication>
#include <QMenu>
#include <QStyle>
#include <QTextBoundaryFinder>

namespace mavik {
namespace {

constexpr int kTrayPollMs = 1000;

}  // namespace

TTrayIcon::TTrayIcon(QObject* owner) : QObject(owner), tray_(std::make_unique<QSystemTrayIcon>()) {
  connect(tray_.get(), &QSystemTrayIcon::activated, this, &TTrayIcon::Activated);
  poll_.setInterval(kTrayPollMs);
  connect(&poll_, &QTimer::timeout, this, &TTrayIcon::PollTray);
  PushIcon();
}

TTrayIcon::~TTrayIcon() { RemoveFromTray(); }

void TTrayIcon::SetIcon(const QIcon& icon) {
  icon_ = icon;
  PushIcon();
  emit Changed();
}

void TTrayIcon::PushIcon() {
  if (!icon_.isNull()) {
    tray_->setIcon(icon_);
  } else {
    tray_->setIcon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
  }
}

void TTrayIcon::SetTip(const QString& tip) {
  tip_ = tip;
  if (!tip.isEmpty()) tray_->setToolTip(FitTip(LiteralTip(tip), PlatformTipLimit()));
  emit Changed();
}

void TTrayIcon::SetPopupMenu(QMenu* menu) {
  popupMenu_ = menu;
  tray_->setContextMenu(menu);
}

void TTrayIcon::ShowInTray() {
  wanted_ = true;
  poll_.start();
  PollTray();
}

void TTrayIcon::RemoveFromTray() {
  wanted_ = false;
  poll_.stop();
  tray_->hide();
}

bool TTrayIcon::InTray() const { return wanted_ && tray_->isVisible(); }

void TTrayIcon::PollTray() {
  if (!wanted_) return;
  const bool available = TrayAvailable ? TrayAvailable() : false;
  if (available && !tray_->isVisible()) {
    tray_->show();
    // Qt keeps a shown icon in the tray, a restarted panel included. Asking
    // again would cost a session bus connection each time where the tray is
    // a StatusNotifierItem host.
    poll_.stop();
  }
}

void TTrayIcon::Activated(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::MiddleClick:
      if (OnClick) OnClick(this);
      break;
    case QSystemTrayIcon::DoubleClick:
      if (OnDblClick) OnDblClick(this);
      break;
    case QSystemTrayIcon::Context:
      // With a menu, QSystemTrayIcon has already shown it.
      if (!popupMenu_ && OnClick) OnClick(this);
      break;
    case QSystemTrayIcon::Unknown:
      break;
  }
}

QString TTrayIcon::FitTip(const QString& tip, int limit) {
  if (limit <= 0 || tip.size() <= limit) return tip;
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, tip);
  graphemes.setPosition(limit);
  if (!graphemes.isAtBoundary()) graphemes.toPreviousBoundary();
  return tip.left(qMax<qsizetype>(graphemes.position(), 0));
}

QString TTrayIcon::LiteralTip(const QString& tip) {
  QString literal;
  literal.reserve(tip.size());
  for (QChar c : tip) {
    literal.append(c);
    if (c == u'<' || c == u'&') literal.append(QChar(0x2060));
  }
  return literal;
}

int TTrayIcon::PlatformTipLimit() {
#ifdef Q_OS_WIN
  // NOTIFYICONDATA's szTip: 128 characters with the terminating NUL.
  return 127;
#else
  return 0;
#endif
}

}  // namespace mavik
