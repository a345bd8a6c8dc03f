#include "app/desktopnotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QVariantMap>

#include "app/mailcheck.h"

namespace mavik {
namespace {

// How long a server may take to answer; the program never waits for it.
constexpr int kReplyTimeoutMs = 10000;

}  // namespace

TDesktopNotifier::TDesktopNotifier(QObject* owner) : QObject(owner) {
  QDBusConnection::sessionBus().connect(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                        QString::fromLatin1(kInterface), QStringLiteral("ActionInvoked"), this,
                                        SLOT(OnActionInvoked(uint, QString)));
}

void TDesktopNotifier::OnActionInvoked(uint id, const QString& key) {
  // Another program's notification, or one of ours that was replaced.
  if (id == 0 || id != lastId_) return;
  emit ActionInvoked(key);
}

TDesktopNotifier::~TDesktopNotifier() = default;

QString TDesktopNotifier::Body(const QStringList& lines, int count) {
  QStringList shown = lines.mid(0, kMaxLines);
  if (count > shown.size()) shown << MoreMessagesCaption(count - static_cast<int>(shown.size()));
  return shown.join(u'\n').toHtmlEscaped();
}

void TDesktopNotifier::Show(const QString& summary, const QStringList& lines, int count) {
  Show(summary, lines, count, {});
}

void TDesktopNotifier::Show(const QString& summary, const QStringList& lines, int count,
                            const std::vector<TAction>& actions) {
  Send(summary, Body(lines, count), actions, false);
}

void TDesktopNotifier::ShowApart(const QString& summary) { Send(summary, {}, {}, true); }

void TDesktopNotifier::Send(const QString& summary, const QString& body, const std::vector<TAction>& actions,
                            bool apart) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                     QString::fromLatin1(kInterface),
                                                     QStringLiteral("Notify"));
  QStringList pairs;  // key, label, key, label...
  for (const TAction& action : actions) pairs << action.Key << action.Label;
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("mavik"));
  if (!apart) hints.insert(QStringLiteral("category"), QStringLiteral("email.arrived"));
  call << QStringLiteral("Mavik") << static_cast<uint>(apart ? 0 : lastId_) << QStringLiteral("mavik") << summary
       << body << pairs << hints << -1;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kReplyTimeoutMs), this);
  if (apart) {
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher, &QObject::deleteLater);
    return;
  }
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
    const QDBusPendingReply<uint> reply = *done;
    done->deleteLater();
    if (reply.isError()) return;
    lastId_ = reply.value();
    emit Shown(lastId_);
  });
}

}  // namespace mavik
