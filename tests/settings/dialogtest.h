// Waiting for the settings dialog's signals in a test (the dialog itself
// never waits).
#pragma once
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <functional>

#include "ui/parametres.h"
#include "testenv.h"

namespace mavik::test {

// Opens dialog with show() (as Open() does, minus its check) and waits until
// the credential store answered its opening: the password field is then as
// the user finds it. False when no answer came.
[[nodiscard]] inline bool ShowAndWaitForPassword(Tparametres& dialog) {
  QSignalSpy read(&dialog, &Tparametres::PasswordRead);
  dialog.show();
  return dialog.isVisible() && (read.count() > 0 || read.wait(static_cast<int>(kWait.count())));
}

// Runs close (a way of saving and closing dialog) and waits for Closed
// (saved): every setting, the password included, is then stored. False when
// no such Closed came (a discard's Closed(false) is none).
[[nodiscard]] inline bool CloseAndWaitForClosed(Tparametres& dialog, const std::function<void()>& close) {
  QSignalSpy closed(&dialog, &Tparametres::Closed);
  close();
  if (closed.count() == 0 && !closed.wait(static_cast<int>(kWait.count()))) return false;
  return closed.count() == 1 && closed.first().first().toBool();
}

}  // namespace mavik::test
