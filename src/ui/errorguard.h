// The application's standard error report: every UI handler runs inside
// Guarded(). An exception escaping the handler (std::exception: its what() is
// the UTF-8 message text) is shown in a message box and the program goes on;
// Qt never sees it.
//
// The box does not wait: Guarded returns while it shows (application-modal,
// plain text, deleted when closed), and the event loop goes on. Each error
// gets its own box, the last on top, except that a message already shown in
// a box still open is not shown a second time (a check failing the same way
// at every tick leaves one box, not a pile).
#pragma once
#include <QString>
#include <functional>

namespace mavik {

// Runs handler; reports what escapes it. Never throws.
void Guarded(const std::function<void()>& handler) noexcept;

// Replaces the message box (tests install a recorder, which is given every
// message, repeated ones included). An empty function restores the message
// box.
void SetErrorReporter(std::function<void(const QString& message)> reporter);

// Runs then from the event loop once no report box is on screen (at the
// next pass when none is): the program ends only after the user has read
// what went wrong on its way out.
void WhenReportsClosed(std::function<void()> then);

}  // namespace mavik
