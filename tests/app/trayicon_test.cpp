#include "app/trayicon.h"

#include <QFontMetrics>
#include <QMenu>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>  // Qt::mightBeRichText
#include <QTimer>
#include <gtest/gtest.h>

#include "qtprint.h"

namespace mavik {
namespace {

QIcon RedSquare() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::red);
  return QIcon(pixmap);
}

struct Events {
  int clicks = 0;
  int doubleClicks = 0;
  QObject* sender = nullptr;
  void Attach(TTrayIcon& tray) {
    tray.OnClick = [this](QObject* s) { ++clicks, sender = s; };
    tray.OnDblClick = [this](QObject* s) { ++doubleClicks, sender = s; };
  }
};

struct ActivationCase {
  const char* name;
  QSystemTrayIcon::ActivationReason reason;
  bool withMenu;
  int clicks;
  int doubleClicks;
};
void PrintTo(const ActivationCase& c, std::ostream* os) { *os << c.name; }

class TrayIconActivation : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(TrayIconActivation, RaisesTheEventOfTheButton) {
  const ActivationCase& c = GetParam();
  QMenu menu;
  TTrayIcon tray;
  Events events;
  events.Attach(tray);
  if (c.withMenu) tray.SetPopupMenu(&menu);
  emit tray.SystemTrayIcon()->activated(c.reason);
  EXPECT_EQ(events.clicks, c.clicks);
  EXPECT_EQ(events.doubleClicks, c.doubleClicks);
  if (c.clicks + c.doubleClicks > 0) {
    EXPECT_EQ(events.sender, &tray);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, TrayIconActivation,
    ::testing::Values(
        ActivationCase{"LeftClick", QSystemTrayIcon::Trigger, true, 1, 0},
        ActivationCase{"MiddleClick", QSystemTrayIcon::MiddleClick, true, 1, 0},
        ActivationCase{"DoubleClick", QSystemTrayIcon::DoubleClick, true, 0, 1},
        // Qt shows the context menu itself; no event.
        ActivationCase{"RightClickWithMenu", QSystemTrayIcon::Context, true, 0, 0},
        ActivationCase{"RightClickWithoutMenu", QSystemTrayIcon::Context, false, 1, 0},
        ActivationCase{"Unknown", QSystemTrayIcon::Unknown, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrayIcon, HandsTheMenuToQt) {
  QMenu menu;
  TTrayIcon tray;
  tray.SetPopupMenu(&menu);
  EXPECT_EQ(tray.PopupMenu(), &menu);
  EXPECT_EQ(tray.SystemTrayIcon()->contextMenu(), &menu);
}

TEST(TrayIcon, EmptyIconShowsAStockIconNeverAnEmptySlot) {
  TTrayIcon tray;
  EXPECT_TRUE(tray.Icon().isNull());
  EXPECT_FALSE(tray.SystemTrayIcon()->icon().isNull());
  EXPECT_FALSE(tray.SystemTrayIcon()->icon().pixmap(16).isNull());

  const QIcon red = RedSquare();
  tray.SetIcon(red);
  EXPECT_EQ(tray.SystemTrayIcon()->icon().cacheKey(), red.cacheKey());
  tray.SetIcon(QIcon());
  EXPECT_TRUE(tray.Icon().isNull());
  EXPECT_FALSE(tray.SystemTrayIcon()->icon().isNull());
  EXPECT_NE(tray.SystemTrayIcon()->icon().cacheKey(), red.cacheKey());
}

TEST(TrayIcon, TipReachesTheTrayAndAnEmptyTipLeavesTheShownOne) {
  TTrayIcon tray;
  QSignalSpy changed(&tray, &TTrayIcon::Changed);
  tray.SetTip(QStringLiteral("Mavik 1.0: Pas de messages"));
  EXPECT_EQ(tray.SystemTrayIcon()->toolTip(), QStringLiteral("Mavik 1.0: Pas de messages"));
  tray.SetTip(QString());
  EXPECT_EQ(tray.Tip(), QString());
  EXPECT_EQ(tray.SystemTrayIcon()->toolTip(), QStringLiteral("Mavik 1.0: Pas de messages"));
  tray.SetIcon(RedSquare());
  EXPECT_EQ(changed.count(), 3);
}

TEST(TrayIcon, LongTipIsKeptWholeWhereThePlatformHasNoLimit) {
  const QString tip = QStringLiteral("Mavik 1.0: 2 message(s) [Filtre: ") + QString(200, QLatin1Char('x')) +
                      QStringLiteral("] en attente");
  TTrayIcon tray;
  tray.SetTip(tip);
  EXPECT_EQ(tray.Tip(), tip);
  EXPECT_EQ(tray.SystemTrayIcon()->toolTip(), TTrayIcon::FitTip(tip, TTrayIcon::PlatformTipLimit()));
  if (TTrayIcon::PlatformTipLimit() == 0) {
    EXPECT_EQ(tray.SystemTrayIcon()->toolTip(), tip);
  }
}

// Each way a tray shows the tip: as plain text, or as Qt's own tip window
// does (as rich text when Qt::mightBeRichText says so).
TEST(TrayIcon, TipIsShownAsItStandsWhateverItContains) {
  const QChar joiner(0x2060);
  QFont font;
  const QFontMetrics metrics(font);
  for (const QString& filter :
       {QStringLiteral("<b>x</b>"), QStringLiteral("&lt;b&gt;"),
        QStringLiteral("a < b & c > d"), QStringLiteral("<p>un<br>deux</p>")}) {
    SCOPED_TRACE(filter.toStdString());
    const QString tip = QStringLiteral("Mavik 1.0: 1 message(s) [Filtre: ") + filter +
                        QStringLiteral("] en attente");
    TTrayIcon tray;
    tray.SetTip(tip);
    EXPECT_EQ(tray.Tip(), tip);
    const QString shown = tray.SystemTrayIcon()->toolTip();
    EXPECT_EQ(QString(shown).remove(joiner), tip) << "as plain text";
    EXPECT_FALSE(Qt::mightBeRichText(shown)) << "Qt's tip window would take it for markup";
    EXPECT_EQ(metrics.horizontalAdvance(shown), metrics.horizontalAdvance(tip)) << "the joiners show";
  }
}

struct FitCase {
  const char* name;
  QString tip;
  int limit;
  QString expected;
};
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class TrayIconFitTip : public ::testing::TestWithParam<FitCase> {};

TEST_P(TrayIconFitTip, CutsAtACharacterBoundary) {
  EXPECT_EQ(TTrayIcon::FitTip(GetParam().tip, GetParam().limit), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tips, TrayIconFitTip,
    ::testing::Values(
        FitCase{"NoLimit", QString(300, QLatin1Char('a')), 0, QString(300, QLatin1Char('a'))},
        FitCase{"Shorter", QStringLiteral("Mavik"), 10, QStringLiteral("Mavik")},
        FitCase{"Exact", QStringLiteral("0123456789"), 10, QStringLiteral("0123456789")},
        FitCase{"Plain", QStringLiteral("0123456789abc"), 10, QStringLiteral("0123456789")},
        FitCase{"Accented", QStringLiteral("Mavik é à ü ç"), 9, QStringLiteral("Mavik é à")},
        // U+1F4E7 (an envelope) is two UTF-16 units; its halves stay together.
        FitCase{"SurrogatePair", QStringLiteral("012345678") + QString::fromUtf8("\xF0\x9F\x93\xA7") +
                                     QStringLiteral("z"),
                10, QStringLiteral("012345678")},
        // e + combining acute accent is one character.
        FitCase{"CombiningMark", QStringLiteral("012345678e\u0301z"), 10,
                QStringLiteral("012345678")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrayIcon, WaitsForATrayAndShowsWhenOneAppears) {
  bool available = false;
  int asked = 0;
  TTrayIcon tray;
  tray.SetIcon(RedSquare());
  tray.TrayAvailable = [&] {
    ++asked;
    return available;
  };
  tray.ShowInTray();
  EXPECT_TRUE(tray.Wanted());
  EXPECT_FALSE(tray.InTray());
  ASSERT_TRUE(QTest::qWaitFor([&] { return asked >= 2; }, 5000));

  available = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return tray.InTray(); }, 5000));

  // Once shown it is not asked again: Qt keeps the icon in the tray.
  const int askedWhenShown = asked;
  available = false;
  QTimer witness;
  QSignalSpy waited(&witness, &QTimer::timeout);
  witness.start(2500);
  ASSERT_TRUE(waited.wait(5000));
  EXPECT_EQ(asked, askedWhenShown);
  EXPECT_TRUE(tray.InTray());

  tray.RemoveFromTray();
  EXPECT_FALSE(tray.Wanted());
  EXPECT_FALSE(tray.SystemTrayIcon()->isVisible());
}

TEST(TrayIcon, ShowsAtOnceWhenATrayIsThere) {
  TTrayIcon tray;
  tray.SetIcon(RedSquare());
  tray.TrayAvailable = [] { return true; };
  tray.ShowInTray();
  EXPECT_TRUE(tray.InTray());
}

}  // namespace
}  // namespace mavik
