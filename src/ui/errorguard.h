// The application's standard error report: every UI handler runs inside
// Guarded(). An exception escaping the handler (std::exception: its what() is
// the UTF-8 message text) is shown in a message box and the program goes on;
// Qt never sees it.
#pragma once
#include <QString>
#include <functional>

namespace mavik {

// Runs handler; reports what escapes it. Never throws.
void Guarded(const std::function<void()>& handler) noexcept;

// Replaces the message box (tests install a recorder). An empty function
// restores the message box.
void SetErrorReporter(std::function<void(const QString& message)> reporter);

}  // namespace mavik
