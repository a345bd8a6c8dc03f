// Shared set-up of the settings tests: a private configuration folder and
// home per test, the password memory cleared, and the error report recorded;
// the blocking helpers that wait for the store's callbacks (tests only: the
// program never waits).
#pragma once
#include <string>
#include <stdexcept>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QEventLoop>
#include <QTimer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

#include "settings/accounts.h"
#include "settings/checksettings.h"
#include "settings/settingsstore.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace mavik::test {

// The folders and the password memory, and nothing of the windows: HOME,
// XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_DATA_DIRS are the test's own
// (Dir's "home", "config", "home/.local/share", "data").
class StoreEnvironment : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Points HOME at folder (e.g. a fixture Thunderbird home); the settings
  // stay in the private configuration folder.
  void UseHome(const QString& folder);

  // The settings file, written byte for byte (INI lines under [General]).
  void WriteStore(const QByteArray& lines);
  QByteArray StoreBytes() const;

  QTemporaryDir Dir;
};

// StoreEnvironment, and what the error guard reports goes to Errors.
class SettingsEnvironment : public StoreEnvironment {
 protected:
  void SetUp() override;
  void TearDown() override;

  QStringList Errors;  // messages the error report would have shown
};

// What action raised (a std::runtime_error's text), or "(nothing raised)".
inline std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// Folder of the shared fixtures.
QString TestData(const QString& relative);

// How long a test waits for a callback: longer than the credential store's
// own deadline (20 s).
inline constexpr std::chrono::milliseconds kWait{30000};

// Runs the event loop until the callback given to start has run, or kWait
// has passed; what it was given, nullopt then. A call after the deadline is
// dropped.
template <class T>
std::optional<T> Await(const std::function<void(std::function<void(T)>)>& start) {
  struct State {
    std::optional<T> Value;
    QEventLoop Loop;
  };
  auto state = std::make_shared<State>();
  QTimer::singleShot(kWait, &state->Loop, &QEventLoop::quit);
  std::weak_ptr<State> weak = state;
  start([weak](T value) {
    if (auto alive = weak.lock()) {
      alive->Value = std::move(value);
      alive->Loop.quit();
    }
  });
  if (!state->Value) state->Loop.exec();
  return std::move(state->Value);
}

// ReadPassword's answer; a failure (and an empty answer) when none came.
TPasswordRead ReadPasswordNow();
// StorePassword's held; a failure (and false) when no answer came.
bool StorePasswordNow(const QString& password);
// SaveSettings, then the error its done was given ("(no answer)" when none
// came). Raises what SaveSettings raises at once.
QString SaveSettingsNow(const QString& server, const QString& userName, const std::optional<QString>& password,
                        const QString& mailProgram, int interval, int filterMode, const QString& filterText,
                        int security, const QString& port);

// ReadCheckSettings' answer (a failure, and empty settings, when none came).
// Raises what ReadCheckSettings raises at once.
struct TCheckRead {
  TCheckSettings Settings;
  QString PasswordError;
};
TCheckRead ReadCheckSettingsNow();
TCheckRead ReadCheckSettingsNow(TAccountSlot slot);

// SaveAccount, then the error its done was given ("(no answer)" when none
// came). Raises what SaveAccount raises at once.
QString SaveAccountNow(const TAccountSettings& account, const std::optional<QString>& password);
// ReadPassword(slot)'s answer; a failure (and an empty answer) when none came.
TPasswordRead ReadPasswordNow(TAccountSlot slot);
// RemoveAccount; a failure when done did not run.
void RemoveAccountNow(TAccountSlot slot);
// ReadSecret(TSecret::RefreshToken, slot)'s answer; a failure (and an empty
// answer) when none came.
TPasswordRead ReadRefreshTokenNow(TAccountSlot slot);
// SaveRefreshToken and RemoveRefreshToken, then the error their done was
// given ("(no answer)" when none came).
QString SaveRefreshTokenNow(TAccountSlot slot, const QString& token);
QString RemoveRefreshTokenNow(TAccountSlot slot);
// The files under folder (recursively) whose bytes contain needle, as paths
// relative to folder.
QStringList FilesHolding(const QString& folder, const QByteArray& needle);

// Tells whether an event loop ran between its making and Ran(): a zero-delay
// timer started when it is made runs in the first turn of any loop.
class LoopProbe {
 public:
  LoopProbe();
  bool Ran() const { return *Fired; }

 private:
  std::shared_ptr<bool> Fired = std::make_shared<bool>(false);
};

// Records what the credential store layer logs (category
// "mavik.credentials", debug on) while it lives.
class CredentialLog {
 public:
  CredentialLog();
  ~CredentialLog();
  CredentialLog(const CredentialLog&) = delete;
  CredentialLog& operator=(const CredentialLog&) = delete;

  QStringList Lines() const;
  // The lines equal to line ("read request", "write request", ...).
  int Count(const QString& line) const;
};

}  // namespace mavik::test
