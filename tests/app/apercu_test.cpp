#include "app/apercu.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTextDocument>
#include <functional>

namespace mavik {
namespace {

TEST(TapercuTest, DesignedControls) {
  Tapercu apercu;
  EXPECT_EQ(apercu.windowTitle(), QStringLiteral("Aperçu des messages"));
  EXPECT_EQ(apercu.Label2->text(), QStringLiteral("&Expéditeur:"));
  EXPECT_EQ(apercu.Label1->text(), QStringLiteral("&Sujet:"));
  EXPECT_EQ(apercu.Button1->text(), QStringLiteral("&Quitter"));
  EXPECT_EQ(apercu.Label2->buddy(), apercu.exp.get());
  EXPECT_EQ(apercu.Label1->buddy(), apercu.sujet.get());
  EXPECT_TRUE(apercu.Memo1->isReadOnly());
  EXPECT_FALSE(apercu.exp->isReadOnly());
  EXPECT_FALSE(apercu.sujet->isReadOnly());
  EXPECT_EQ(apercu.Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(apercu.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(apercu.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // At 64 as designed, or after the captions when the font is wider; the
  // right edge stays at 409 and no caption is covered.
  for (const QLineEdit* edit : {apercu.exp.get(), apercu.sujet.get()}) {
    EXPECT_EQ(edit->geometry().right(), 408);
    EXPECT_EQ(edit->height(), 21);
    EXPECT_GE(edit->x(), 64);
    EXPECT_GT(edit->x(), apercu.Label2->geometry().right());
    EXPECT_GT(edit->x(), apercu.Label1->geometry().right());
    EXPECT_EQ(edit->x() == 64, apercu.Label2->geometry().right() < 60 &&
                                   apercu.Label1->geometry().right() < 60);
  }
  EXPECT_EQ(apercu.exp->y(), 8);
  EXPECT_EQ(apercu.sujet->y(), 32);
  EXPECT_EQ(apercu.sujet->x(), apercu.exp->x());
  EXPECT_EQ(apercu.Label2->pos(), QPoint(8, 12));
  EXPECT_EQ(apercu.Label1->pos(), QPoint(8, 35));
  EXPECT_EQ(apercu.Button1->geometry(), QRect(200, 16, 75, 25));
  EXPECT_FALSE(apercu.isVisible());
}

TEST(TapercuTest, BodyKeepsItsHeightAndButtonPanelTakesTheChange) {
  Tapercu apercu;
  apercu.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&apercu));
  struct SizeCase {
    int height;
    int buttonPanel;
  };
  for (SizeCase c : {SizeCase{Tapercu::kDesignClientHeight, 49}, SizeCase{500, 235},
                     SizeCase{280, 15}}) {
    apercu.resize(Tapercu::kDesignClientWidth, c.height);
    ASSERT_TRUE(QTest::qWaitFor([&] { return apercu.height() == c.height; }, 5000));
    EXPECT_EQ(apercu.Panel3->geometry(), QRect(0, 0, Tapercu::kDesignClientWidth, 57)) << c.height;
    EXPECT_EQ(apercu.Panel1->geometry(), QRect(0, 57, Tapercu::kDesignClientWidth, 208))
        << c.height;
    EXPECT_EQ(apercu.Panel2->geometry(), QRect(0, 265, Tapercu::kDesignClientWidth, c.buttonPanel))
        << c.height;
  }
  apercu.resize(700, Tapercu::kDesignClientHeight);
  ASSERT_TRUE(QTest::qWaitFor([&] { return apercu.width() == 700; }, 5000));
  EXPECT_EQ(apercu.Panel1->width(), 700);
  EXPECT_EQ(apercu.Button1->pos(), QPoint(200, 16));
}

// The main form shows the window without waiting for it (show(), not
// exec()); "&Quitter" closes it.
TEST(TapercuTest, QuitterClosesTheShownWindow) {
  Tapercu apercu;
  apercu.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&apercu));
  QTest::mouseClick(apercu.Button1.get(), Qt::LeftButton);
  EXPECT_FALSE(apercu.isVisible());
}

// However the window goes (the button, Escape, the program closing or hiding
// it), it keeps nothing of the message; the next preview fills it again.
TEST(TapercuTest, HiddenWindowKeepsNoText) {
  struct Case {
    const char* name;
    std::function<void(Tapercu&)> hide;
  };
  for (const Case& c : {Case{"Quitter", [](Tapercu& a) { QTest::mouseClick(a.Button1.get(), Qt::LeftButton); }},
                        Case{"Escape", [](Tapercu& a) { QTest::keyClick(&a, Qt::Key_Escape); }},
                        Case{"close", [](Tapercu& a) { a.close(); }},
                        Case{"hide", [](Tapercu& a) { a.hide(); }}}) {
    Tapercu apercu;
    for (const QString& body : {QStringLiteral("un\ndeux"), QStringLiteral("trois")}) {
      apercu.SetText({QStringLiteral("Paul (paul@x)"), QStringLiteral("Bonjour"), body});
      apercu.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&apercu)) << c.name;
      EXPECT_EQ(apercu.Memo1->toPlainText(), body) << c.name;
      c.hide(apercu);
      EXPECT_FALSE(apercu.isVisible()) << c.name;
      EXPECT_EQ(apercu.exp->text(), QString()) << c.name;
      EXPECT_EQ(apercu.sujet->text(), QString()) << c.name;
      EXPECT_EQ(apercu.Memo1->toPlainText(), QString()) << c.name;
      EXPECT_EQ(apercu.Memo1->document()->blockCount(), 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace mavik
