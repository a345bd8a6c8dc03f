#include "app/apercu.h"

#include <QFont>
#include <QHideEvent>
#include <QVBoxLayout>
#include <algorithm>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "text/displaytext.h"
#include "ui/errorguard.h"

namespace mavik {

Tapercu::Tapercu(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("apercu"));
  setWindowTitle(QStringLiteral("Aperçu des messages"));
  QFont font(QStringLiteral("MS Sans Serif"), 8);
  font.setStyleHint(QFont::SansSerif);
  setFont(font);

  Panel3 = std::make_unique<QFrame>(this);
  Panel3->setObjectName(QStringLiteral("Panel3"));
  Panel3->setFrameShape(QFrame::NoFrame);
  Panel3->setFixedHeight(57);

  Label2 = std::make_unique<QLabel>(QStringLiteral("&Expéditeur:"), Panel3.get());
  Label2->setObjectName(QStringLiteral("Label2"));
  Label2->move(8, 12);
  exp = std::make_unique<QLineEdit>(Panel3.get());
  exp->setObjectName(QStringLiteral("exp"));
  exp->setGeometry(64, 8, 345, 21);
  Label2->setBuddy(exp.get());
  Label2->adjustSize();

  Label1 = std::make_unique<QLabel>(QStringLiteral("&Sujet:"), Panel3.get());
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->move(8, 35);
  sujet = std::make_unique<QLineEdit>(Panel3.get());
  sujet->setObjectName(QStringLiteral("sujet"));
  sujet->setGeometry(64, 32, 345, 21);
  Label1->setBuddy(sujet.get());
  Label1->adjustSize();
  // The edits start at 64, after the captions in the font the window was
  // drawn for; a wider font moves them right (their right edge stays) rather
  // than covering the end of a caption.
  const int left = std::max(64, std::max(Label2->geometry().right(), Label1->geometry().right()) + 4);
  exp->setGeometry(left, 8, 409 - left, 21);
  sujet->setGeometry(left, 32, 409 - left, 21);

  Panel1 = std::make_unique<QFrame>(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Panel1->setLineWidth(1);
  Panel1->setFixedHeight(208);
  Memo1 = std::make_unique<QPlainTextEdit>(Panel1.get());
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* bodyLayout = new QVBoxLayout(Panel1.get());  // owned by Panel1
  bodyLayout->setContentsMargins(1, 1, 1, 1);
  bodyLayout->addWidget(Memo1.get());

  Panel2 = std::make_unique<QFrame>(this);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setFrameShape(QFrame::NoFrame);
  Panel2->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  Button1 = std::make_unique<QPushButton>(QStringLiteral("&Quitter"), Panel2.get());
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(200, 16, 75, 25);
  connect(Button1.get(), &QPushButton::clicked, this,
          [this] { Guarded([this] { Button1Click(Button1.get()); }); });
  // The actions on the shown message, left and right of "&Quitter".
  MarquerLu = std::make_unique<QPushButton>(QStringLiteral("&Marquer comme lu"), Panel2.get());
  MarquerLu->setObjectName(QStringLiteral("MarquerLu"));
  MarquerLu->setGeometry(48, 16, 130, 25);
  Supprimer = std::make_unique<QPushButton>(QStringLiteral("Supp&rimer"), Panel2.get());
  Supprimer->setObjectName(QStringLiteral("Supprimer"));
  Supprimer->setGeometry(297, 16, 100, 25);
  connect(MarquerLu.get(), &QPushButton::clicked, this, [this] { emit MarkReadAsked(); });
  connect(Supprimer.get(), &QPushButton::clicked, this, [this] { emit DeleteAsked(); });
  Etat = std::make_unique<QLabel>(Panel2.get());
  Etat->setObjectName(QStringLiteral("Etat"));
  Etat->setTextFormat(Qt::PlainText);
  Etat->setGeometry(8, 0, kDesignClientWidth - 16, 16);
  Etat->hide();
  for (QPushButton* button : {MarquerLu.get(), Supprimer.get()}) button->setEnabled(false);

  auto* layout = new QVBoxLayout(this);  // owned by the window
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(Panel3.get());
  layout->addWidget(Panel1.get());
  layout->addWidget(Panel2.get(), 1);

  resize(kDesignClientWidth, kDesignClientHeight);
  move(346, 180);
}

Tapercu::~Tapercu() = default;

void Tapercu::SetText(TPreviewText text, bool actions) {
  exp->setText(text.Sender);
  sujet->setText(text.Subject);
  Memo1->setPlainText(text.Body);
  for (QPushButton* button : {MarquerLu.get(), Supprimer.get()}) button->setEnabled(actions);
  SetActionFailure({});
}

void Tapercu::SetActionFailure(const QString& reason) {
  Etat->setText(InertLineText(reason));
  Etat->setVisible(!reason.isEmpty());
}

void Tapercu::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  // A spontaneous hide is the window system's (minimised): the user still
  // reads the text.
  if (event->spontaneous()) return;
  exp->clear();
  sujet->clear();
  Memo1->clear();
#ifdef __GLIBC__
  // glibc keeps the freed heap for the process: the document of a large
  // body is most of it.
  ::malloc_trim(0);
#endif
}

void Tapercu::Button1Click(QObject*) { close(); }

}  // namespace mavik
