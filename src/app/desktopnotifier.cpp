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

TDesktopNotifier::TDesktopNotifier(QObject* owner) : QObject(owner) {}

TDesktopNotifier::~TDesktopNotifier() = default;

QString TDesktopNotifier::Body(const QStringList& lines, int count) {
  QStringList shown = lines.mid(0, kMaxLines);
  if (count > shown.size()) shown << MoreMessagesCaption(count - static_cast<int>(shown.size()));
  return shown.join(u'\n').toHtmlEscaped();
}

void TDesktopNotifier::Show(const QString& summary, const QStringList& lines, int count) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                     QString::fromLatin1(kInterface),
                                                     QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("mavik"));
  hints.insert(QStringLiteral("category"), QStringLiteral("email.arrived"));
  call << QStringLiteral("Mavik") << static_cast<uint>(lastId_) << QStringLiteral("mavik") << summary
       << Body(lines, count) << QStringList() << hints << -1;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kReplyTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
    const QDBusPendingReply<uint> reply = *done;
    done->deleteLater();
    if (reply.isError()) return;
    lastId_ = reply.value();
    emit Shown(lastId_);
  });
}

}  // namespace mavik
