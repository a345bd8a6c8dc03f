// main() for GoogleTest programs that use Qt: the tests run inside a
// QCoreApplication (sockets, timers and QSignalSpy need one).
#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
