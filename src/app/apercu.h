// The preview window: sender, subject and plain-text body of one message.
// Created hidden at start-up, it lives until the program ends; the main form
// shows it (show(), no wait) once the preview's session has ended.
#pragma once
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <memory>

#include "text/previewtext.h"

namespace mavik {

class Tapercu : public QDialog {
  Q_OBJECT
 public:
  explicit Tapercu(QWidget* parent = nullptr);
  ~Tapercu() override;

  // Controls (the window owns them). The body area keeps its height when the
  // window is resized; the button panel below it takes up the change. The
  // edits can be typed in; the next preview replaces what they hold. Once
  // the window is hidden by the program or the user (closed, "&Quitter",
  // Escape; not minimised) Memo1 and the edits are empty and their memory
  // is given back: a large body is not kept while nobody reads it.
  std::unique_ptr<QFrame> Panel3;          // top, 57 high: the two header lines
  std::unique_ptr<QLabel> Label2;          // "&Expéditeur:"
  std::unique_ptr<QLineEdit> exp;          // the sender
  std::unique_ptr<QLabel> Label1;          // "&Sujet:"
  std::unique_ptr<QLineEdit> sujet;        // the subject
  std::unique_ptr<QFrame> Panel1;          // below Panel3, 208 high, lowered bevel
  std::unique_ptr<QPlainTextEdit> Memo1;   // fills Panel1: the body, read-only
  std::unique_ptr<QFrame> Panel2;          // the rest of the window
  std::unique_ptr<QPushButton> Button1;    // "&Quitter": Button1Click
  std::unique_ptr<QPushButton> MarquerLu;  // "&Marquer comme lu": MarkReadAsked
  std::unique_ptr<QPushButton> Supprimer;  // "Supp&rimer": DeleteAsked
  std::unique_ptr<QLabel> Etat;            // above the buttons: why an action failed (SetActionFailure)

  // Puts text in exp, sujet and Memo1; actions: the window shows a message
  // that the buttons of actions may act on (not a failure's text).
  void SetText(TPreviewText text, bool actions = false);
  // Says why an action on the shown message failed (plain text, shown
  // inert); empty: nothing. The next SetText clears it.
  void SetActionFailure(const QString& reason);

 signals:
  // "&Marquer comme lu" was clicked.
  void MarkReadAsked();
  // "Supp&rimer" was clicked.
  void DeleteAsked();

 public:

  // Closes the window.
  void Button1Click(QObject* Sender);

  // Client size at which Panel2 is 49 pixels high, as designed.
  static constexpr int kDesignClientWidth = 454;
  static constexpr int kDesignClientHeight = 314;

 protected:
  void hideEvent(QHideEvent* event) override;
};

}  // namespace mavik
