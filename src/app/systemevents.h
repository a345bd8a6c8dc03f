// What the system tells the program about the moments a check should come at
// once: the machine woke from suspend, or the network came back. A small
// platform layer: on Linux, systemd-logind's PrepareForSleep signal on the
// system bus (service org.freedesktop.login1, object /org/freedesktop/login1,
// interface org.freedesktop.login1.Manager) and Qt's QNetworkInformation
// (NetworkManager on the system bus); elsewhere QNetworkInformation alone.
// No check logic here: the owner connects the signals to what it does.
#pragma once
#include <QNetworkInformation>
#include <QObject>

namespace mavik {

class TSystemEvents : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kLogindService = "org.freedesktop.login1";
  static constexpr const char* kLogindPath = "/org/freedesktop/login1";
  static constexpr const char* kLogindInterface = "org.freedesktop.login1.Manager";

  // Starts listening at once and returns without waiting for any answer.
  // Loads QNetworkInformation's default backend when none is loaded yet (a
  // process-wide instance, shared with the rest of the program). Without a
  // system bus, logind or a network backend, the matching signal never comes
  // and nothing is reported.
  explicit TSystemEvents(QObject* owner = nullptr);
  ~TSystemEvents() override;

  // True when QNetworkInformation has a backend that reports reachability,
  // so that NetworkBack can come.
  bool WatchesNetwork() const { return watchesNetwork_; }

 signals:
  // The machine has just woken from suspend or hibernation (logind's
  // PrepareForSleep(false)); once per wake. Nothing comes before sleeping.
  void Resumed();
  // The network became reachable again: the reachability went to Online from
  // a known state that was not Online (Disconnected, Local or Site). The
  // first state known after construction is only recorded, whatever it is;
  // Unknown is not a state and changes nothing; a report that stays Online
  // emits nothing.
  void NetworkBack();

 private slots:
  void OnPrepareForSleep(bool sleeping);

 private:
  void OnReachability(QNetworkInformation::Reachability reachability);

  bool watchesNetwork_ = false;
  bool known_ = false;  // a state other than Unknown has been recorded
  QNetworkInformation::Reachability last_ = QNetworkInformation::Reachability::Unknown;
};

}  // namespace mavik
