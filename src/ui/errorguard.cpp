#include "ui/errorguard.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>

namespace mavik {
namespace {

std::function<void(const QString&)>& Reporter() {
  static std::function<void(const QString&)> reporter;
  return reporter;
}

void Report(const QString& message) noexcept {
  try {
    if (Reporter()) {
      Reporter()(message);
    } else {
      // Plain text: an error may quote what a server sent, which must not be
      // taken for markup.
      QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), message,
                      QMessageBox::Ok);
      box.setTextFormat(Qt::PlainText);
      box.exec();
    }
  } catch (...) {
    // A failing report must not take the program down.
  }
}

}  // namespace

void Guarded(const std::function<void()>& handler) noexcept {
  try {
    handler();
  } catch (const std::exception& e) {
    Report(QString::fromUtf8(e.what()));
  } catch (...) {
    Report(QStringLiteral("Erreur inconnue"));
  }
}

void SetErrorReporter(std::function<void(const QString& message)> reporter) {
  Reporter() = std::move(reporter);
}

}  // namespace mavik
