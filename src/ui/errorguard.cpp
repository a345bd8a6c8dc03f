#include "ui/errorguard.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QtGlobal>
#include <algorithm>
#include <exception>
#include <vector>

namespace mavik {
namespace {

std::function<void(const QString&)>& Reporter() {
  static std::function<void(const QString&)> reporter;
  return reporter;
}

// The boxes on screen; a closed one is deleted, and its pointer becomes null.
std::vector<QPointer<QMessageBox>>& Boxes() {
  static std::vector<QPointer<QMessageBox>> boxes;
  return boxes;
}

void ShowBox(const QString& message) {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    // No windows in this process: the log is all there is.
    qCritical("%s", qUtf8Printable(message));
    return;
  }
  auto& boxes = Boxes();
  boxes.erase(std::remove(boxes.begin(), boxes.end(), nullptr), boxes.end());
  for (const QPointer<QMessageBox>& box : boxes) {
    if (box->isVisible() && box->text() == message) return;
  }
  auto* box = new QMessageBox(QMessageBox::Critical, QApplication::applicationName(), message, QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  // Plain text: an error may quote what a server sent, which must not be
  // taken for markup.
  box->setTextFormat(Qt::PlainText);
  boxes.emplace_back(box);
  box->show();
}

void Report(const QString& message) noexcept {
  try {
    if (Reporter()) {
      Reporter()(message);
    } else {
      ShowBox(message);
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

void WhenReportsClosed(std::function<void()> then) {
  auto& boxes = Boxes();
  boxes.erase(std::remove(boxes.begin(), boxes.end(), nullptr), boxes.end());
  const auto open = std::find_if(boxes.begin(), boxes.end(), [](const QPointer<QMessageBox>& box) { return box->isVisible(); });
  if (open == boxes.end()) {
    QTimer::singleShot(0, QCoreApplication::instance(), std::move(then));
    return;
  }
  // Asked again once that box is gone (after its destruction has ended: the
  // list still points at it while it is destroyed): another may still be open.
  QObject::connect(open->data(), &QObject::destroyed, QCoreApplication::instance(),
                   [then = std::move(then)]() mutable {
                     QTimer::singleShot(0, QCoreApplication::instance(),
                                        [then = std::move(then)]() mutable { WhenReportsClosed(std::move(then)); });
                   });
}

void SetErrorReporter(std::function<void(const QString& message)> reporter) {
  Reporter() = std::move(reporter);
}

}  // namespace mavik
