// SettingsEnvironment: the error guard's reports recorded (links mavui).
#include "testenv.h"
#include "ui/errorguard.h"

namespace mavik::test {

void SettingsEnvironment::SetUp() {
  StoreEnvironment::SetUp();
  SetErrorReporter([this](const QString& message) { Errors << message; });
}

void SettingsEnvironment::TearDown() {
  SetErrorReporter({});
  StoreEnvironment::TearDown();
}

}  // namespace mavik::test
