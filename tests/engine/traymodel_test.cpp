// The tray of several accounts as tables: each account's check results in,
// the one count, tip, submenu, notification lines and picture out.
#include <gtest/gtest.h>

#include <QStringList>

#include <string>
#include <vector>

#include "engine/checktexts.h"
#include "engine/traymodel.h"
#include "qtprint.h"

namespace mavik {
namespace {

using TDisplay = TCheckResult::TDisplay;
using TKind = TTrayItem::TKind;

// The result of a check that announced count messages named "<prefix>1".."<prefix>count".
TCheckResult Announced(int count, const std::string& prefix) {
  TCheckResult result;
  result.Display = TDisplay::Announced;
  result.Reached = true;
  result.Count = count;
  result.Tip = TipPending(count);
  const int shown = std::min(count, kMaxPendingItems);
  for (int n = count - shown + 1; n <= count; ++n) {
    const QString subject = QString::fromStdString(prefix + std::to_string(n));
    result.Items.push_back({PendingCaption(QStringLiteral("De"), subject), n,
                            prefix + std::to_string(n), true, PendingLine(QStringLiteral("De"), subject)});
  }
  if (count > shown) result.Items.push_back({MoreMessagesCaption(count - shown), 0, {}, false, {}});
  return result;
}

TCheckResult Failed(const QString& tip) {
  TCheckResult result;
  result.Display = TDisplay::Failure;
  result.Tip = tip;
  return result;
}

TCheckResult NothingPending() {
  TCheckResult result;
  result.Display = TDisplay::NothingPending;
  result.Reached = true;
  result.Tip = TipNothingPending();
  return result;
}

const QString kUnreachable = QStringLiteral("Mavik " MAVIK_VERSION ": serveur pop.perso.fr injoignable (connexion refusée)");

// A model of the accounts Travail (1), Perso (2) and Club (3), as many as asked.
TTrayModel Model(int accounts = 2) {
  TTrayModel model;
  std::vector<TTrayModel::TAccountName> names = {
      {1, QStringLiteral("Travail")}, {2, QStringLiteral("Perso")}, {3, QStringLiteral("Club")}};
  names.resize(static_cast<std::size_t>(accounts));
  model.SetAccounts(names);
  return model;
}

// The submenu as text: headings in brackets, messages by caption.
QStringList Menu(const TTrayModel& model) {
  QStringList menu;
  for (const TTrayItem& item : model.Items()) {
    menu << (item.Kind == TKind::Heading ? u'[' + item.Item.Caption + u']' : item.Item.Caption);
  }
  return menu;
}

struct Step {
  TAccountSlot Slot;
  TCheckResult Result;
};

struct Case {
  const char* Name;
  int Accounts;
  std::vector<Step> Steps;
  int Count;
  QString Tip;
  QStringList Menu;
  TTrayState State;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

std::vector<Case> Cases() {
  const QString t = QStringLiteral("Mavik " MAVIK_VERSION ": ");
  return {
      {"mail on one, failure on the other", 2, {{1, Announced(2, "t")}, {2, Failed(kUnreachable)}}, 2,
       t + "Sans Filtre - 2 message(s) en attente (Travail 2)\nPerso : serveur pop.perso.fr injoignable (connexion refusée)",
       {"[Travail]", "De - Sujet: t1", "De - Sujet: t2"}, TTrayState::NewMail},
      {"mail on two, in the order of the accounts", 3,
       {{2, Announced(1, "p")}, {1, Announced(2, "t")}, {3, NothingPending()}}, 3,
       t + "Sans Filtre - 3 message(s) en attente (Travail 2, Perso 1)",
       {"[Travail]", "De - Sujet: t1", "De - Sujet: t2", "[Perso]", "De - Sujet: p1"}, TTrayState::NewMail},
      // The others are shown at once: an account without a result yet adds
      // nothing.
      {"one slow account", 3, {{3, Announced(1, "c")}}, 1, t + "Sans Filtre - 1 message(s) en attente (Club 1)",
       {"[Club]", "De - Sujet: c1"}, TTrayState::NewMail},
      {"every account failed", 2, {{1, Failed(TipLoginRefused())}, {2, Failed(kUnreachable)}}, 0,
       t + "Sans Filtre - Pas de messages en attente\nTravail : non connecté sur Internet!\n"
           "Perso : serveur pop.perso.fr injoignable (connexion refusée)",
       {}, TTrayState::Failed},
      {"one failed, one empty", 2, {{1, NothingPending()}, {2, Failed(kUnreachable)}}, 0,
       t + "Sans Filtre - Pas de messages en attente\nPerso : serveur pop.perso.fr injoignable (connexion refusée)", {},
       TTrayState::NothingPending},
      {"a failure gives way when its server is reached", 2,
       {{2, Failed(kUnreachable)}, {2, Announced(1, "p")}, {1, NothingPending()}}, 1,
       t + "Sans Filtre - 1 message(s) en attente (Perso 1)", {"[Perso]", "De - Sujet: p1"}, TTrayState::NewMail},
      {"messages that left", 2,
       {{1, Announced(2, "t")}, {1, NothingPending()}, {2, Announced(1, "p")}}, 1,
       t + "Sans Filtre - 1 message(s) en attente (Perso 1)", {"[Perso]", "De - Sujet: p1"}, TTrayState::NewMail},
      {"nothing yet", 2, {}, 0, QString(), {}, TTrayState::NothingPending},
  };
}

class TrayModelTest : public testing::TestWithParam<Case> {};

TEST_P(TrayModelTest, FoldsTheAccountsIntoOneTray) {
  const Case& c = GetParam();
  TTrayModel model = Model(c.Accounts);
  for (const Step& step : c.Steps) {
    if (step.Result.Display == TDisplay::Announced) model.Announced(step.Slot, step.Result.Count);
    model.Apply(step.Slot, step.Result);
  }
  EXPECT_EQ(model.Count(), c.Count);
  EXPECT_EQ(model.Tip(0, {}), c.Tip);
  EXPECT_EQ(Menu(model), c.Menu);
  EXPECT_EQ(model.State(), c.State);
}

INSTANTIATE_TEST_SUITE_P(Accounts, TrayModelTest, testing::ValuesIn(Cases()));

TEST(TrayModel, FilteredTipsTellTheFilter) {
  TTrayModel model = Model();
  model.Apply(1, Announced(2, "t"));
  EXPECT_EQ(model.Tip(1, QStringLiteral("Paul")),
            QStringLiteral("Mavik " MAVIK_VERSION ": 2 message(s) [Filtre: Paul] en attente (Travail 2)"));
  model.Apply(1, NothingPending());
  EXPECT_EQ(model.Tip(1, QStringLiteral("Paul")), TipNothingMatching(QStringLiteral("Paul")));
  EXPECT_EQ(model.Tip(2, QStringLiteral("Paul")), TipNothingMatchingSubject(QStringLiteral("Paul")));
}

// Within the bound of the submenu the accounts share the places in turns,
// each with its newest messages, and the count item says how many more.
TEST(TrayModel, SubmenuKeepsItsBoundAcrossAccounts) {
  TTrayModel model = Model(3);
  model.Apply(1, Announced(25, "t"));
  model.Apply(2, Announced(3, "p"));
  model.Apply(3, Announced(40, "c"));
  const std::vector<TTrayItem> items = model.Items();
  int messages = 0;
  for (const TTrayItem& item : items) messages += item.Kind == TKind::Message;
  EXPECT_EQ(messages, kMaxPendingItems);
  const QStringList menu = Menu(model);
  // 3 for Perso, the rest in turns: 14 and 13.
  EXPECT_EQ(menu.indexOf(QStringLiteral("[Perso]")) - menu.indexOf(QStringLiteral("[Travail]")), 15);
  EXPECT_EQ(menu.at(1), QStringLiteral("De - Sujet: t12"));   // Travail's 14 newest of 25
  EXPECT_EQ(menu.at(menu.indexOf(QStringLiteral("[Club]")) + 1), QStringLiteral("De - Sujet: c28"));  // Club's 13 newest of 40
  EXPECT_EQ(menu.last(), QStringLiteral("… et 38 autres messages"));
  EXPECT_EQ(items.back().Kind, TKind::More);
  EXPECT_FALSE(items.back().Item.Enabled);
}

TEST(TrayModel, ItemsKnowTheirAccountAndTheNotificationNamesIt) {
  TTrayModel model = Model();
  model.Apply(1, Announced(1, "t"));
  model.Apply(2, Announced(1, "p"));
  std::vector<std::pair<TAccountSlot, std::string>> messages;
  for (const TTrayItem& item : model.Items()) {
    if (item.Kind == TKind::Message) messages.emplace_back(item.Slot, item.Item.Id);
  }
  EXPECT_EQ(messages, (std::vector<std::pair<TAccountSlot, std::string>>{{1, "t1"}, {2, "p1"}}));
  EXPECT_EQ(model.NotificationLines(),
            (std::vector<QString>{QStringLiteral("Travail : De - Sujet: t1"), QStringLiteral("Perso : De - Sujet: p1")}));
}

TEST(TrayModel, RemovedAccountLeavesAndRenamedOneKeepsItsMail) {
  TTrayModel model = Model(3);
  model.Apply(1, Announced(1, "t"));
  model.Apply(2, Announced(2, "p"));
  model.SetAccounts({{1, QStringLiteral("Bureau")}, {3, QStringLiteral("Club")}});
  EXPECT_EQ(model.Count(), 1);
  EXPECT_EQ(Menu(model), (QStringList{"[Bureau]", "De - Sujet: t1"}));
  model.Apply(2, Announced(5, "p"));  // a late result of the removed account
  EXPECT_EQ(model.Count(), 1);
}

TEST(TrayModel, MailProgramStartedEmptiesTheListButKeepsTheFailures) {
  TTrayModel model = Model();
  model.Apply(1, Announced(2, "t"));
  model.Apply(2, Failed(kUnreachable));
  model.MailProgramStarted();
  EXPECT_EQ(model.Count(), 0);
  EXPECT_TRUE(model.Items().empty());
  EXPECT_TRUE(model.Tip(0, {}).endsWith(QStringLiteral("\nPerso : serveur pop.perso.fr injoignable (connexion refusée)")));
}

// A failing account's line says when its mailbox was last read, if it was.
TEST(TrayModel, FailureLinesTellTheLastCheckThatReadTheMailbox) {
  const QDateTime now(QDate(2027, 1, 1), QTime(9, 0));
  TTrayModel model = Model(3);
  model.Apply(1, NothingPending());
  TCheckResult perso = Failed(kUnreachable);
  perso.LastSuccess = QDateTime(QDate(2027, 1, 1), QTime(8, 45));
  model.Apply(2, perso);
  TCheckResult club = Failed(kUnreachable);
  model.Apply(3, club);
  EXPECT_EQ(model.Tip(0, {}, now),
            TipNothingPending() +
                QStringLiteral("\nPerso : serveur pop.perso.fr injoignable (connexion refusée) - Dernière relève : 08:45"
                               "\nClub : serveur pop.perso.fr injoignable (connexion refusée)"));
}

TEST(TrayModel, HeadingsShowTheNameInert) {
  TTrayModel model;
  model.SetAccounts({{1, QStringLiteral("R&D\u202Eevil")}});
  model.Apply(1, Announced(1, "t"));
  EXPECT_EQ(model.Items().front().Item.Caption, QStringLiteral("R&&Devil"));
}

}  // namespace
}  // namespace mavik
