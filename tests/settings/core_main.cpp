// Test entry point for the settings library alone: a QCoreApplication (no
// windows: the library links Qt Core and QtKeychain only) and a session bus
// address where nothing listens, so that no credential store answers.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mavik-test-no-bus");
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
