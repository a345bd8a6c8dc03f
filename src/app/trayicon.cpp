#include "app/trayicon.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMenu>
#include <QStyle>
#include <QTextBoundaryFinder>

#ifdef MAVIK_HAVE_XCB
#include <QGuiApplication>
#include <cstdlib>
#include <xcb/xcb.h>
#endif

namespace mavik {
namespace {

constexpr int kTrayPollMs = 1000;
// A watcher that does not answer within this is taken for none.
constexpr int kWatcherTimeoutMs = 1000;

const QString& WatcherService() {
  static const QString service = QStringLiteral("org.kde.StatusNotifierWatcher");
  return service;
}

// The watcher service is there and says a host is registered with it (what
// Qt itself asks before it chooses the D-Bus tray).
bool StatusNotifierHostPresent() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(WatcherService())) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(WatcherService(), QStringLiteral("/StatusNotifierWatcher"),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << WatcherService() << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = bus.call(get, QDBus::Block, kWatcherTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
}

#ifdef MAVIK_HAVE_XCB
// An XEmbed tray manager owns the selection _NET_SYSTEM_TRAY_Sn of the
// display's screen n (the freedesktop.org system tray protocol).
bool XEmbedTrayPresent() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return false;
  // DISPLAY is [host]:display[.screen].
  const QByteArray display = qgetenv("DISPLAY");
  const qsizetype dot = display.lastIndexOf('.');
  const QByteArray screen =
      dot > display.lastIndexOf(':') ? display.mid(dot + 1) : QByteArray("0");
  const QByteArray name = "_NET_SYSTEM_TRAY_S" + screen;
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.constData()),
      nullptr);
  if (!atom) return false;
  const xcb_atom_t selection = atom->atom;
  std::free(atom);
  if (selection == XCB_ATOM_NONE) return false;
  xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
      connection, xcb_get_selection_owner(connection, selection), nullptr);
  if (!owner) return false;
  const bool owned = owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  return owned;
}
#endif

}  // namespace

TTrayIcon::TTrayIcon(QObject* owner) : QObject(owner) {
  poll_.setInterval(kTrayPollMs);
  connect(&poll_, &QTimer::timeout, this, &TTrayIcon::PollTray);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    watcher_ = std::make_unique<QDBusServiceWatcher>(WatcherService(), bus,
                                                     QDBusServiceWatcher::WatchForRegistration);
    connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this, &TTrayIcon::PollTray);
  }
}

TTrayIcon::~TTrayIcon() { RemoveFromTray(); }

bool TTrayIcon::TrayHostPresent() {
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
  return QSystemTrayIcon::isSystemTrayAvailable();
#else
  if (StatusNotifierHostPresent()) return true;
#ifdef MAVIK_HAVE_XCB
  return XEmbedTrayPresent();
#else
  return false;
#endif
#endif
}

QSystemTrayIcon* TTrayIcon::SystemTrayIcon() const { return &Tray(); }

QSystemTrayIcon& TTrayIcon::Tray() const {
  if (!tray_) {
    tray_ = std::make_unique<QSystemTrayIcon>();
    connect(tray_.get(), &QSystemTrayIcon::activated, this, &TTrayIcon::Activated);
    PushIcon();
    if (!tip_.isEmpty()) tray_->setToolTip(FitTip(LiteralTip(tip_), PlatformTipLimit()));
    tray_->setContextMenu(popupMenu_);
  }
  return *tray_;
}

void TTrayIcon::SetIcon(const QIcon& icon) {
  icon_ = icon;
  if (tray_) PushIcon();
  emit Changed();
}

void TTrayIcon::PushIcon() const {
  if (!icon_.isNull()) {
    tray_->setIcon(icon_);
  } else {
    tray_->setIcon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
  }
}

void TTrayIcon::SetTip(const QString& tip) {
  tip_ = tip;
  if (tray_ && !tip.isEmpty()) tray_->setToolTip(FitTip(LiteralTip(tip), PlatformTipLimit()));
  emit Changed();
}

void TTrayIcon::SetPopupMenu(QMenu* menu) {
  popupMenu_ = menu;
  if (tray_) tray_->setContextMenu(menu);
}

void TTrayIcon::ShowInTray() {
  wanted_ = true;
  poll_.start();
  PollTray();
}

void TTrayIcon::RemoveFromTray() {
  wanted_ = false;
  poll_.stop();
  if (tray_) tray_->hide();
}

bool TTrayIcon::InTray() const { return wanted_ && tray_ && tray_->isVisible(); }

void TTrayIcon::PollTray() {
  if (!wanted_) return;
  if (tray_ && tray_->isVisible()) return;
  const bool available = TrayAvailable ? TrayAvailable() : false;
  if (available) {
    Tray().show();
    // Qt keeps a shown icon in the tray, a restarted panel included.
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
