// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus, freedesktop.org notification
// protocol 1.2), over Qt D-Bus.
#pragma once
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace mavik {

class TDesktopNotifier : public QObject {
  Q_OBJECT
 public:
  // The service, its object and interface.
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  static constexpr const char* kInterface = "org.freedesktop.Notifications";
  // Lines of messages listed in one notification.
  static constexpr int kMaxLines = 5;

  explicit TDesktopNotifier(QObject* owner = nullptr);
  ~TDesktopNotifier() override;

  // Shows summary with Body(lines, count), replacing the notification this
  // notifier showed last rather than adding one. Returns at once; when there
  // is no session bus or no notification server answers, nothing happens
  // (and nothing is reported).
  void Show(const QString& summary, const QStringList& lines, int count);
  // An action of a notification: its key and its label ("default" is the
  // notification's own click, which servers show without a label).
  struct TAction {
    QString Key;
    QString Label;
  };
  // The same with actions (freedesktop.org notification protocol, section
  // "Actions"; a server without the "actions" capability shows none).
  // ActionInvoked comes when the user chooses one of this notification.
  void Show(const QString& summary, const QStringList& lines, int count, const std::vector<TAction>& actions);

  // A notification of its own beside the others (an action that failed):
  // it replaces none, and the next Show replaces the one before it, not
  // this one, whose actions stay. Shown never comes for it.
  void ShowApart(const QString& summary);

  // The server's id of the notification shown last; 0 before any.
  std::uint32_t LastId() const { return lastId_; }

  // The body for count messages of which lines (display text, one message
  // each) are known: the first kMaxLines of lines, then the count item of the
  // menu ("… et N autres messages") for the others, one a line; what the
  // body's markup would read (&, <, >, ") is escaped, so that the texts show
  // as they are.
  static QString Body(const QStringList& lines, int count);

 signals:
  // The server answered a Show with the notification's id.
  void Shown(std::uint32_t id);
  // The user chose the action of key on the notification shown last.
  void ActionInvoked(const QString& key);

 private slots:
  void OnActionInvoked(uint id, const QString& key);

 private:
  // Sends Notify; apart: replaces none and leaves lastId_ as it is.
  void Send(const QString& summary, const QString& body, const std::vector<TAction>& actions, bool apart);

  std::uint32_t lastId_ = 0;
};

}  // namespace mavik
