// The check's rules as tables: the engine against a fake mailbox, with no
// server and no window. One row per outcome of the check and per edge case,
// then the headline cache, "Nouveaux", the submenu's bounds, the deadline and
// the preview's stale-number rule.
#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/checkengine.h"
#include "app/mailcheck.h"

namespace mavik {
namespace {

// A message of the fake maildrop: its unique-id (empty: none the server
// vouches for) and its header.
struct TFakeMessage {
  std::string Id;
  std::string Header;
};

TFakeMessage Msg(const std::string& id, const std::string& from, const std::string& subject) {
  return {id, "From: " + from + "\r\nSubject: " + subject + "\r\n\r\n"};
}

// The maildrop behind the engine's mailbox interface; every request is
// written to Log ("CONNECT", "LOGIN", "UIDL", "TOP 3", "UIDL 3", "PEEK 2",
// "QUIT", "ABORT").
class TFakeMailbox : public TMailbox {
 public:
  std::vector<TFakeMessage> Messages;
  bool Uidl = true;                       // the server gives ids
  TPop3Failure ConnectFailure = TPop3Failure::None;
  TPop3Failure LoginFailure = TPop3Failure::None;
  std::vector<int> RefusedHeaders;        // TOP n refused
  bool HangOnHeaders = false;             // headers never come (until Abort)
  std::vector<std::string> Log;

  void SetAccount(const TAccount& account) override { Account_ = account; }
  const TAccount& Account() const override { return Account_; }
  bool Connect() override {
    if (Open_) return Fail(TPop3Failure::NotReady);
    Log.push_back("CONNECT");
    if (ConnectFailure != TPop3Failure::None) return Fail(ConnectFailure);
    Open_ = true;
    return Ok();
  }
  bool Login() override {
    Log.push_back("LOGIN");
    if (LoginFailure != TPop3Failure::None) return Fail(LoginFailure);
    return Ok();
  }
  int MessageCount() const override { return static_cast<int>(Messages.size()); }
  bool ReadUniqueIds() override {
    Log.push_back("UIDL");
    Ids_.assign(1, std::string());
    if (!Uidl) return Fail(TPop3Failure::Refused);
    for (const TFakeMessage& m : Messages) Ids_.push_back(m.Id);
    return Ok();
  }
  const std::vector<std::string>& UniqueIds() const override { return Ids_; }
  bool UniqueId(int number, std::string& id) override {
    Log.push_back("UIDL " + std::to_string(number));
    if (!Uidl || number < 1 || number > MessageCount()) return Fail(TPop3Failure::Refused);
    id = Messages[number - 1].Id;
    return Ok();
  }
  bool RetrieveHeaders(const std::vector<int>& numbers, const THeaderEvent& onEach) override {
    if (HangOnHeaders) {
      QEventLoop wait;
      Wake_ = &wait;
      QTimer::singleShot(20000, &wait, &QEventLoop::quit);
      wait.exec();
      Wake_ = nullptr;
      return Fail(TPop3Failure::Closed);
    }
    for (int n : numbers) {
      Log.push_back("TOP " + std::to_string(n));
      const bool refused = std::find(RefusedHeaders.begin(), RefusedHeaders.end(), n) != RefusedHeaders.end();
      if (refused || n < 1 || n > MessageCount()) {
        onEach(n, nullptr);
      } else {
        onEach(n, &Messages[n - 1].Header);
      }
    }
    return true;
  }
  bool Peek(int number, std::string& message) override {
    Log.push_back("PEEK " + std::to_string(number));
    if (number < 1 || number > MessageCount()) return Fail(TPop3Failure::Refused);
    message = Messages[number - 1].Header;
    return Ok();
  }
  void Quit() override {
    Log.push_back("QUIT");
    Open_ = false;
  }
  void Abort() override {
    Log.push_back("ABORT");
    Open_ = false;
    if (Wake_ != nullptr) Wake_->quit();
  }
  bool Connected() const override { return Open_; }
  TPop3Failure LastFailure() const override { return Failure_; }
  QString LastError() const override { return QStringLiteral("Connexion sécurisée refusée : raison"); }

  // The requests of the log that fetched a header.
  int Tops() const {
    return static_cast<int>(std::count_if(Log.begin(), Log.end(), [](const std::string& l) { return l.starts_with("TOP"); }));
  }

 private:
  bool Fail(TPop3Failure failure) {
    Failure_ = failure;
    return false;
  }
  bool Ok() {
    Failure_ = TPop3Failure::None;
    return true;
  }
  TAccount Account_;
  bool Open_ = false;
  std::vector<std::string> Ids_;
  TPop3Failure Failure_ = TPop3Failure::None;
  QEventLoop* Wake_ = nullptr;
};

std::vector<TFakeMessage> Three() {
  return {Msg("a1", "Anne <anne@x>", "Un"), Msg("b2", "Bruno DUPONT <b@x>", "Deux"),
          Msg("c3", "Chloé <c@x>", "Trois")};
}

TCheckSettings Settings(int mode = 0, const QString& filter = {}) {
  TCheckSettings s;
  s.Exists = true;
  s.Host = QStringLiteral("pop.exemple.fr");
  s.UserName = QStringLiteral("alice");
  s.Password = QStringLiteral("secret");
  s.FilterMode = mode;
  s.FilterText = filter;
  return s;
}

// The engine with a fake mailbox and a private cache folder; what one check
// announced and returned.
class EngineTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cache_.isValid()); }

  // A new engine (as after a restart) on the same fake mailbox contents.
  TCheckEngine& Engine() {
    auto mailbox = std::make_unique<TFakeMailbox>();
    if (mailbox_) mailbox->Messages = mailbox_->Messages;
    mailbox_ = mailbox.get();
    engine_ = std::make_unique<TCheckEngine>(std::move(mailbox));
    engine_->CacheFolder = cache_.path();
    return *engine_;
  }
  TFakeMailbox& Box() { return *mailbox_; }

  TCheckResult Check(const TCheckSettings& settings, bool online = true) {
    announced_.clear();
    Box().Log.clear();
    TCheckResult result = engine_->Check(settings, lastCount_, online, [this](int count, const QString& tip) {
      announced_.push_back({count, tip});
    });
    if (result.Display == TCheckResult::TDisplay::Announced) {
      EXPECT_EQ(announced_.size(), 1u);
      if (!announced_.empty()) lastCount_ = announced_[0].first;
    } else {
      EXPECT_TRUE(announced_.empty());
    }
    if (result.Display == TCheckResult::TDisplay::NothingPending ||
        result.Display == TCheckResult::TDisplay::LoginRefused) {
      lastCount_ = 0;
    }
    EXPECT_FALSE(Box().Connected()) << "the check left its session open";
    EXPECT_EQ(engine_->Phase(), TCheckPhase::Idle);
    return result;
  }

  static std::vector<QString> Captions(const TCheckResult& result) {
    std::vector<QString> captions;
    for (const TPendingItem& item : result.Items) captions.push_back(item.Caption);
    return captions;
  }
  static std::vector<int> Numbers(const TCheckResult& result) {
    std::vector<int> numbers;
    for (const TPendingItem& item : result.Items) numbers.push_back(item.Number);
    return numbers;
  }

  QTemporaryDir cache_;
  std::unique_ptr<TCheckEngine> engine_;
  TFakeMailbox* mailbox_ = nullptr;
  int lastCount_ = 0;
  std::vector<std::pair<int, QString>> announced_;
};

// --- One row per outcome of a check and per edge case.

using TDisplay = TCheckResult::TDisplay;

struct OutcomeCase {
  const char* name;
  int mode;
  const char16_t* filter;
  std::vector<TFakeMessage> (*mailbox)();
  int lastCount;
  TDisplay display;
  const char16_t* tip;                // empty: no tip
  std::vector<const char16_t*> items; // captions of the rebuilt submenu
  std::vector<int> numbers;
  TPop3Failure loginFailure = TPop3Failure::None;
  bool iconFile = false;
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

std::vector<TFakeMessage> None() { return {}; }

class OutcomeTest : public EngineTest, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, GivesTheDisplayOfItsRow) {
  const OutcomeCase& c = GetParam();
  Engine();
  Box().Messages = c.mailbox();
  Box().LoginFailure = c.loginFailure;
  lastCount_ = c.lastCount;
  const TCheckResult result = Check(Settings(c.mode, QString::fromUtf16(c.filter)));
  EXPECT_EQ(result.Display, c.display);
  EXPECT_EQ(result.Tip, QString::fromUtf16(c.tip));
  std::vector<QString> items;
  for (const char16_t* item : c.items) items.push_back(QString::fromUtf16(item));
  EXPECT_EQ(Captions(result), items);
  EXPECT_EQ(Numbers(result), c.numbers);
  EXPECT_EQ(result.IconFile, c.iconFile);
  if (c.display == TDisplay::Announced) {
    EXPECT_EQ(announced_[0].second, result.Tip);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OutcomeTest,
    testing::Values(
        OutcomeCase{"LoginRefused", 0, u"", Three, 2, TDisplay::LoginRefused,
                    u"Mavik 1.0: non connecté sur Internet!", {}, {}, TPop3Failure::Refused},
        OutcomeCase{"LoginRefusedInMode2ShowsTheIconFile", 2, u"x", Three, 0, TDisplay::LoginRefused,
                    u"Mavik 1.0: non connecté sur Internet!", {}, {}, TPop3Failure::Refused, true},
        OutcomeCase{"NothingPending", 0, u"", None, 3, TDisplay::NothingPending,
                    u"Mavik 1.0: Sans Filtre - Pas de messages en attente", {}, {}},
        OutcomeCase{"NothingMatchingMode1", 1, u"zoé", Three, 1, TDisplay::NothingPending,
                    u"Mavik 1.0: Pas de messages [Filtre: zoé] en attente", {}, {}},
        OutcomeCase{"NothingMatchingMode2", 2, u"zoé", Three, 0, TDisplay::NothingPending,
                    u"Mavik 1.0: Pas de messages [Filtre :zoé] en attente", {}, {}},
        OutcomeCase{"EmptyMailboxMode2SaysT4", 2, u"x", None, 0, TDisplay::NothingPending,
                    u"Mavik 1.0: Pas de messages [Filtre: x] en attente", {}, {}},
        OutcomeCase{"FirstAnnouncementHasTheTrailingBlank", 0, u"", Three, 0, TDisplay::Announced,
                    u"Mavik 1.0: Sans Filtre - 3 message(s) en attente",
                    {u"Anne - Sujet: Un", u"Bruno DUPONT - Sujet: Deux", u"Chloé - Sujet: Trois"}, {1, 2, 3}},
        OutcomeCase{"CountGrewAboveLastCount", 0, u"", Three, 2, TDisplay::Announced,
                    u"Mavik 1.0: Sans Filtre - 3 message(s) en attente",
                    {u"Anne - Sujet:Un", u"Bruno DUPONT - Sujet:Deux", u"Chloé - Sujet:Trois"}, {1, 2, 3}},
        OutcomeCase{"CountEqualChangesNothing", 0, u"", Three, 3, TDisplay::Kept, u"", {}, {}},
        OutcomeCase{"CountSmallerChangesNothing", 0, u"", Three, 5, TDisplay::Kept, u"", {}, {}},
        OutcomeCase{"FilterOnTheNameIgnoresAsciiCase", 1, u"dupont", Three, 0, TDisplay::Announced,
                    u"Mavik 1.0: 1 message(s) [Filtre: dupont] en attente", {u"Bruno DUPONT - Sujet:Deux"}, {2}},
        OutcomeCase{"FilterOnTheSubject", 2, u"TROIS", Three, 0, TDisplay::Announced,
                    u"Mavik 1.0: 1 message(s) [Filtre: TROIS] en attente", {u"Chloé - Sujet:Trois"}, {3}},
        OutcomeCase{"MatchesNotAboveLastCountChangeNothing", 1, u"n", Three, 2, TDisplay::Kept, u"", {}, {}}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST_F(EngineTest, GateLeavesEverythingAsItWasWithoutContactingTheServer) {
  struct Case {
    const char* name;
    TCheckSettings settings;
    bool online;
  };
  TCheckSettings modeThree = Settings(3);
  TCheckSettings noHost = Settings();
  noHost.Host.clear();
  TCheckSettings noStore;  // the settings key is missing
  for (const Case& c : {Case{"mode 3", modeThree, true}, Case{"off line", Settings(), false},
                        Case{"no server", noHost, true}, Case{"no settings", noStore, true}}) {
    SCOPED_TRACE(c.name);
    Engine();
    Box().Messages = Three();
    const TCheckResult result = Check(c.settings, c.online);
    EXPECT_EQ(result.Display, TDisplay::Unchanged);
    EXPECT_TRUE(Box().Log.empty());
  }
}

TEST_F(EngineTest, EmptySettingsKeepWhatThePreviousCheckHad) {
  Engine();
  Box().Messages = Three();
  Check(Settings());
  TCheckSettings empty = Settings();
  empty.Host.clear();
  empty.UserName.clear();
  empty.Password.clear();
  lastCount_ = 0;
  EXPECT_EQ(Check(empty).Display, TDisplay::Announced);
  EXPECT_EQ(Box().Account().Host, QStringLiteral("pop.exemple.fr"));
  EXPECT_EQ(Box().Account().UserName, "alice");
  EXPECT_EQ(Box().Account().Password, "secret");
}

TEST_F(EngineTest, FailuresBeforeTheMailboxWasReachedChangeOnlyTheTip) {
  Engine();
  TCheckSettings noPassword = Settings();
  noPassword.Password.clear();
  TCheckResult result = Check(noPassword);
  EXPECT_EQ(result.Display, TDisplay::Failure);
  EXPECT_EQ(result.Tip, QStringLiteral("Mavik 1.0: mot de passe manquant (Menu-Paramètres)"));
  EXPECT_TRUE(Box().Log.empty()) << "a login was tried without a password";

  Box().ConnectFailure = TPop3Failure::Tls;
  result = Check(Settings());
  EXPECT_EQ(result.Display, TDisplay::Failure);
  EXPECT_FALSE(result.Reached);
  EXPECT_EQ(result.Tip, QStringLiteral("Mavik 1.0: Connexion sécurisée refusée : raison"));
}

TEST_F(EngineTest, MailboxNotReachedSaysWhyInTheTip) {
  const QString host = QStringLiteral("Mavik 1.0: serveur pop.exemple.fr injoignable (%1)");
  struct Case {
    const char* name;
    TPop3Failure connect, login;
    TDisplay display;
    QString tip;
  };
  for (const Case& c : {
           Case{"name not found", TPop3Failure::Lookup, TPop3Failure::None, TDisplay::Failure,
                host.arg(QStringLiteral("nom inconnu"))},
           Case{"connection refused", TPop3Failure::Connection, TPop3Failure::None, TDisplay::Failure,
                host.arg(QStringLiteral("connexion refusée"))},
           Case{"no greeting in time", TPop3Failure::TimeOut, TPop3Failure::None, TDisplay::Failure,
                host.arg(QStringLiteral("pas de réponse dans le délai"))},
           Case{"closed before the greeting", TPop3Failure::Closed, TPop3Failure::None, TDisplay::Failure,
                host.arg(QStringLiteral("connexion fermée par le serveur"))},
           Case{"greeting refused", TPop3Failure::Refused, TPop3Failure::None, TDisplay::Failure,
                host.arg(QStringLiteral("accueil refusé"))},
           Case{"time-out during the login", TPop3Failure::None, TPop3Failure::TimeOut, TDisplay::Failure,
                host.arg(QStringLiteral("pas de réponse dans le délai"))},
           Case{"closed during the login", TPop3Failure::None, TPop3Failure::Closed, TDisplay::Failure,
                host.arg(QStringLiteral("connexion fermée par le serveur"))},
           Case{"refused for now", TPop3Failure::None, TPop3Failure::Temporary, TDisplay::Failure,
                QStringLiteral("Mavik 1.0: Connexion sécurisée refusée : raison")},
           Case{"user name or password refused", TPop3Failure::None, TPop3Failure::Refused,
                TDisplay::LoginRefused, QStringLiteral("Mavik 1.0: non connecté sur Internet!")},
           Case{"greeting too long", TPop3Failure::TooLarge, TPop3Failure::None, TDisplay::Failure,
                host.arg(QStringLiteral("réponse trop longue"))}}) {
    SCOPED_TRACE(c.name);
    Engine();
    Box().Messages = Three();
    Box().ConnectFailure = c.connect;
    Box().LoginFailure = c.login;
    const TCheckResult result = Check(Settings());
    EXPECT_EQ(result.Display, c.display);
    EXPECT_EQ(result.Tip, c.tip);
    EXPECT_EQ(result.Reached, c.display == TDisplay::LoginRefused);
  }
}

TEST_F(EngineTest, NestedCheckFindsTheSessionOpenAndChangesNothing) {
  Engine();
  Box().Messages = Three();
  ASSERT_TRUE(Box().Connect());  // another handler's session
  const TCheckResult result = engine_->Check(Settings(), 0, true, {});
  EXPECT_EQ(result.Display, TDisplay::Unchanged);
  EXPECT_TRUE(Box().Connected()) << "the nested check ended a session it did not open";
}

TEST_F(EngineTest, HeaderThatCannotBeFetchedOrParsedGivesWhatCouldBeRead) {
  Engine();
  Box().Messages = Three();
  Box().Messages[1].Header = "From: =?utf-8?Q?Ab=C3=AEm=C3=A9?= <a@x>\r\nSubject: Cass\xC3\xA9\r\n\r\n";
  Box().RefusedHeaders = {3};
  const TCheckResult result = Check(Settings());
  EXPECT_EQ(Captions(result), (std::vector<QString>{QStringLiteral("Anne - Sujet: Un"),
                                                    QStringLiteral("Abîmé - Sujet: Cassé"),
                                                    QStringLiteral(" - Sujet: ")}));
  // The refused one is fetched again at the next announcement.
  lastCount_ = 0;
  Check(Settings());
  EXPECT_EQ(Box().Log, (std::vector<std::string>{"CONNECT", "LOGIN", "UIDL", "TOP 3", "QUIT"}));
}

// --- The headline cache.

TEST_F(EngineTest, SameMailboxTwiceFetchesNothingButTheListingAndTheIds) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    QDir(cache_.path()).removeRecursively();
    Engine();
    Box().Messages = Three();
    lastCount_ = 0;
    Check(Settings(mode, QStringLiteral("n")));
    EXPECT_EQ(Box().Tops(), 3);
    lastCount_ = 0;  // announces again, from the cache
    const TCheckResult again = Check(Settings(mode, QStringLiteral("n")));
    EXPECT_EQ(Box().Log, (std::vector<std::string>{"CONNECT", "LOGIN", "UIDL", "QUIT"}));
    EXPECT_EQ(again.Display, TDisplay::Announced);
    EXPECT_FALSE(again.Items.empty());
    EXPECT_EQ(again.Items[0].Caption.contains(QStringLiteral("Anne")), true);
  }
}

TEST_F(EngineTest, CacheFollowsTheListing) {
  Engine();
  Box().Messages = Three();
  Check(Settings(1, QStringLiteral("e")));

  // A new message: one header fetched.
  Box().Messages.push_back(Msg("d4", "Denise <d@x>", "Quatre"));
  TCheckResult result = Check(Settings(1, QStringLiteral("e")));
  EXPECT_EQ(Box().Tops(), 1);
  EXPECT_EQ(Box().Log[3], "TOP 4");
  EXPECT_EQ(result.Items.back().Caption, QStringLiteral("Denise - Sujet:Quatre"));

  // A deleted message leaves the cache; the others keep their headlines
  // under their new numbers.
  Box().Messages.erase(Box().Messages.begin());
  result = Check(Settings(1, QStringLiteral("e")));
  EXPECT_EQ(Box().Tops(), 0);
  EXPECT_EQ(engine_->Cache().Size(), 3u);
  EXPECT_EQ(engine_->Cache().Find("a1"), nullptr);

  // New ids under the same numbers: fetched, and shown, as new messages.
  Box().Messages = {Msg("x1", "Xavier <x@x>", "Autre"), Msg("y2", "Yvette <y@x>", "Encore"),
                    Msg("z3", "Zoé <z@x>", "Fin")};
  lastCount_ = 0;
  result = Check(Settings(0));
  EXPECT_EQ(Box().Tops(), 3);
  EXPECT_EQ(Captions(result), (std::vector<QString>{QStringLiteral("Xavier - Sujet: Autre"),
                                                    QStringLiteral("Yvette - Sujet: Encore"),
                                                    QStringLiteral("Zoé - Sujet: Fin")}));
}

TEST_F(EngineTest, MessagesWithoutTrustedIdsAreFetchedAtEveryCheck) {
  struct Case {
    const char* name;
    bool uidl;
    std::vector<std::string> ids;  // as the client gives them (empty: none)
    int fetchedAgain;
  };
  for (const Case& c : {Case{"no UIDL", false, {"a1", "b2", "c3"}, 3},
                        Case{"duplicated or invalid ids left empty", true, {"", "", "c3"}, 2}}) {
    SCOPED_TRACE(c.name);
    Engine();
    Box().Messages = Three();
    Box().Uidl = c.uidl;
    for (std::size_t i = 0; i < c.ids.size(); ++i) Box().Messages[i].Id = c.ids[i];
    lastCount_ = 0;
    Check(Settings(2, QStringLiteral("n")));
    lastCount_ = 0;
    const TCheckResult again = Check(Settings(2, QStringLiteral("n")));
    EXPECT_EQ(Box().Tops(), c.fetchedAgain);
    EXPECT_EQ(Captions(again), (std::vector<QString>{QStringLiteral("Anne - Sujet:Un")}));
  }
}

TEST_F(EngineTest, CacheSurvivesARestartInAPrivateFile) {
  Engine();
  Box().Messages = Three();
  Check(Settings());
  const QString file = THeadlineCache::FilePath(cache_.path(), Box().Account());
  ASSERT_TRUE(QFileInfo::exists(file));
  EXPECT_EQ(QFileInfo(file).permissions(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
  EXPECT_EQ(QFileInfo(file).absolutePath(), QFileInfo(cache_.path()).absoluteFilePath());

  Engine();  // a restart
  lastCount_ = 0;
  const TCheckResult result = Check(Settings());
  EXPECT_EQ(Box().Tops(), 0);
  EXPECT_EQ(result.Items.size(), 3u);
  EXPECT_EQ(result.Items[2].Caption, QStringLiteral("Chloé - Sujet: Trois"));
}

// What Save writes, Load reads back as it was: null and empty texts kept
// apart, characters outside the BMP, an unparsed header, the seen ids; the
// file replaces the previous one and leaves no temporary file beside it.
TEST(HeadlineCacheTest, SavedFileReadsBackAsWritten) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  TAccount account;
  account.Host = QStringLiteral("pop.exemple.fr");
  account.UserName = "alice";
  const std::map<std::string, THeadline> rows = {
      {"null-name", {QString(), QStringLiteral("Sujet"), true}},
      {"empty-texts", {QStringLiteral(""), QStringLiteral(""), true}},
      {"beyond-bmp", {QStringLiteral("Zo\u00e9 \U0001F600"), QStringLiteral("\u00c9t\u00e9 \U0001D11E"), false}},
      {std::string(70, 'x'), {QStringLiteral("Long"), QString(), true}},
  };
  for (int save = 0; save < 2; ++save) {  // the second replaces the first
    THeadlineCache cache;
    cache.Load(folder.path(), account);
    for (const auto& [id, headline] : rows) cache.Put(id, headline);
    cache.Seen = {"null-name", "gone"};
    ASSERT_TRUE(cache.Save());
  }
  THeadlineCache read;
  read.Load(folder.path(), account);
  EXPECT_EQ(read.Size(), rows.size());
  for (const auto& [id, headline] : rows) {
    SCOPED_TRACE(id);
    const THeadline* found = read.Find(id);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, headline);
    EXPECT_EQ(found->Name.isNull(), headline.Name.isNull());
    EXPECT_EQ(found->Subject.isNull(), headline.Subject.isNull());
  }
  EXPECT_EQ(read.Seen, (std::set<std::string>{"gone", "null-name"}));
  const QString file = THeadlineCache::FilePath(folder.path(), account);
  EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{QFileInfo(file).fileName()});
  EXPECT_EQ(QFileInfo(file).permissions(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
}

TEST_F(EngineTest, FolderOfTheCacheIsPrivate) {
  Engine();
  engine_->CacheFolder = cache_.filePath(QStringLiteral("Mavik"));
  Box().Messages = Three();
  Check(Settings());
  EXPECT_EQ(QFileInfo(engine_->CacheFolder).permissions(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                QFileDevice::WriteUser | QFileDevice::ExeUser);
}

TEST_F(EngineTest, DamagedCacheFileIsIgnoredAndRebuilt) {
  struct Case {
    const char* name;
    std::function<QByteArray(const QByteArray&)> damage;
  };
  for (const Case& c : {
           Case{"truncated", [](const QByteArray& b) { return b.left(b.size() / 2); }},
           Case{"one byte changed",
                [](const QByteArray& b) {
                  QByteArray d = b;
                  d[d.size() / 2] = static_cast<char>(d[d.size() / 2] ^ 0x20);
                  return d;
                }},
           Case{"another version",
                [](const QByteArray& b) {
                  QByteArray d = b;
                  d[4 + 7 + 3] = 9;  // the low byte of the version, after the magic's length and bytes
                  return d;
                }},
           Case{"empty", [](const QByteArray&) { return QByteArray(); }},
           Case{"garbage", [](const QByteArray&) { return QByteArray(5000, '\xFF'); }}}) {
    SCOPED_TRACE(c.name);
    QDir(cache_.path()).removeRecursively();
    Engine();
    Box().Messages = Three();
    lastCount_ = 0;
    Check(Settings());
    const QString path = THeadlineCache::FilePath(cache_.path(), Box().Account());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray damaged = c.damage(file.readAll());
    file.close();
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(damaged);
    file.close();

    Engine();
    lastCount_ = 0;
    const TCheckResult result = Check(Settings());
    EXPECT_EQ(Box().Tops(), 3) << "a damaged file was believed";
    EXPECT_EQ(Captions(result)[0], QStringLiteral("Anne - Sujet: Un"));
    Engine();  // and rebuilt
    lastCount_ = 0;
    Check(Settings());
    EXPECT_EQ(Box().Tops(), 0);
  }
}

TEST_F(EngineTest, UnwritableCacheIsLeftAloneAndTheCheckGoesOn) {
  QFile blocker(cache_.filePath(QStringLiteral("file")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  Engine();
  engine_->CacheFolder = blocker.fileName() + QStringLiteral("/Mavik");  // cannot be made
  Box().Messages = Three();
  EXPECT_EQ(Check(Settings()).Items.size(), 3u);
  // Within the run the cache still answers.
  lastCount_ = 0;
  EXPECT_EQ(Check(Settings()).Items.size(), 3u);
  EXPECT_EQ(Box().Tops(), 0);
}

TEST_F(EngineTest, AnotherAccountNeverSeesTheCache) {
  Engine();
  Box().Messages = Three();
  Check(Settings());
  const QString first = THeadlineCache::FilePath(cache_.path(), Box().Account());
  for (auto change : {+[](TCheckSettings& s) { s.UserName = QStringLiteral("bob"); },
                      +[](TCheckSettings& s) { s.Port = 995; },
                      +[](TCheckSettings& s) { s.Host = QStringLiteral("pop.ailleurs.fr"); }}) {
    TCheckSettings other = Settings();
    change(other);
    lastCount_ = 0;
    Check(other);
    EXPECT_EQ(Box().Tops(), 3);
    EXPECT_NE(THeadlineCache::FilePath(cache_.path(), Box().Account()),
              first);
  }
  // The first account's file is still there for it.
  Engine();
  lastCount_ = 0;
  Check(Settings());
  EXPECT_EQ(Box().Tops(), 0);
}

// --- "Nouveaux": messages already announced when the mail program was started.

TEST_F(EngineTest, OnlyNewMessagesAreAnnouncedAfterTheMailProgramStarted) {
  struct Case {
    const char* name;
    bool onlyNew;
    bool uidl;
    int countAfter;  // announced count once a fourth message came
  };
  for (const Case& c : {Case{"Nouveaux 1", true, true, 1}, Case{"Nouveaux 0", false, true, 4},
                        Case{"no ids on the server", true, false, 4}}) {
    SCOPED_TRACE(c.name);
    QDir(cache_.path()).removeRecursively();
    Engine();
    Box().Messages = Three();
    Box().Uidl = c.uidl;
    TCheckSettings settings = Settings();
    settings.OnlyNew = c.onlyNew;
    lastCount_ = 0;
    Check(settings);
    engine_->MailProgramStarted();
    EXPECT_EQ(Box().Log.back(), "QUIT") << "the click logs in and off";
    lastCount_ = 0;
    const TCheckResult same = Check(settings);
    EXPECT_EQ(same.Display, c.onlyNew && c.uidl ? TDisplay::NothingPending : TDisplay::Announced);

    Engine();  // a restart keeps the ids
    Box().Uidl = c.uidl;
    Box().Messages.push_back(Msg("d4", "Denise <d@x>", "Quatre"));
    lastCount_ = 0;
    const TCheckResult after = Check(settings);
    ASSERT_EQ(after.Display, TDisplay::Announced);
    EXPECT_EQ(announced_[0].first, c.countAfter);
    EXPECT_EQ(after.Items.size(), static_cast<std::size_t>(c.countAfter));
    EXPECT_EQ(after.Items.back().Number, 4);
  }
}

// --- The submenu's bounds.

std::vector<TFakeMessage> Many(int count) {
  std::vector<TFakeMessage> messages;
  for (int i = 1; i <= count; ++i) {
    messages.push_back(Msg("id" + std::to_string(i), "N" + std::to_string(i) + " <n@x>", "S" + std::to_string(i)));
  }
  return messages;
}

TEST_F(EngineTest, SubmenuHoldsTheThirtyNewestAndTheCountOfTheOthers) {
  struct Case {
    const char* name;
    int messages;
    int mode;
    int fetched;
    int items;       // message items
    int others;      // 0: no count item
  };
  for (const Case& c : {Case{"30 exactly", 30, 0, 30, 30, 0}, Case{"31", 31, 0, 30, 30, 1},
                        Case{"300 unfiltered: only the shown headers", 300, 0, 30, 30, 270},
                        Case{"300 filtered: every header, to count", 300, 2, 300, 30, 270}}) {
    SCOPED_TRACE(c.name);
    QDir(cache_.path()).removeRecursively();
    Engine();
    Box().Messages = Many(c.messages);
    lastCount_ = 0;
    const TCheckResult result = Check(Settings(c.mode, QStringLiteral("s")));
    EXPECT_EQ(announced_[0].first, c.messages) << "the tip counts them all";
    EXPECT_EQ(Box().Tops(), c.fetched);
    ASSERT_EQ(result.Items.size(), static_cast<std::size_t>(c.items + (c.others > 0 ? 1 : 0)));
    EXPECT_EQ(result.Items[0].Number, c.messages - c.items + 1);
    EXPECT_EQ(result.Items[c.items - 1].Number, c.messages);
    EXPECT_EQ(result.Items[c.items - 1].UniqueId, "id" + std::to_string(c.messages));
    if (c.others > 0) {
      EXPECT_EQ(result.Items.back().Caption, QStringLiteral("… et %1 autres messages").arg(c.others));
      EXPECT_FALSE(result.Items.back().Enabled);
    }
  }
}

TEST_F(EngineTest, MillionMessagesTakeThirtyHeaders) {
  Engine();
  Box().Messages = Many(1000000);
  const TCheckResult result = Check(Settings());
  EXPECT_EQ(Box().Tops(), 30);
  ASSERT_EQ(result.Items.size(), 31u);
  EXPECT_EQ(result.Items.back().Caption, QStringLiteral("… et 999970 autres messages"));
  EXPECT_EQ(result.Items[29].Caption, QStringLiteral("N1000000 - Sujet: S1000000"));
}

TEST(PendingCaptionTest, LongCaptionIsCutAtACharacterBoundary) {
  const QString e = QStringLiteral("e\u0301");                 // e + combining acute: one character
  const QString smile = QString::fromUcs4(U"\U0001F600");      // a surrogate pair: one character
  struct Case {
    const char* name;
    QString name_, subject;
    QString expected;
  };
  const QString sep = QString::fromUtf8(kSeparatorOther);
  const QString ninety = QString(90, u'a');  // with the separator's 9: 99 characters
  for (const Case& c : {
           Case{"100 characters stay whole", ninety, QStringLiteral("b"), ninety + sep + QStringLiteral("b")},
           Case{"101 are cut to 99 and the ellipsis", ninety, QStringLiteral("bc"),
                ninety + sep + QStringLiteral("…")},
           Case{"a combining accent stays with its letter", ninety, e + e,
                ninety + sep + QStringLiteral("…")},
           Case{"an accent at the cut", QString(89, u'a'), e + e + e,
                QString(89, u'a') + sep + e + QStringLiteral("…")},
           Case{"a surrogate pair at the cut", QString(89, u'a'), smile + smile + smile,
                QString(89, u'a') + sep + smile + QStringLiteral("…")},
           Case{"the accelerator mark is escaped after the cut", QString(89, u'a'), QStringLiteral("&&&"),
                QString(89, u'a') + sep + QStringLiteral("&&…")},
           Case{"invisible controls do not count", QString(200, QChar(0x202E)) + QStringLiteral("Alice"),
                QStringLiteral("x"), QStringLiteral("Alice") + sep + QStringLiteral("x")}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PendingCaption(c.name_, kSeparatorOther, c.subject), c.expected);
  }
}

// --- The deadline of the whole check.

TEST_F(EngineTest, CheckPastItsDeadlineFailsAndEndsTheSession) {
  Engine();
  engine_->Deadline = std::chrono::milliseconds(200);
  Box().Messages = Three();
  Box().HangOnHeaders = true;
  lastCount_ = 0;
  announced_.clear();
  const QString tooLong = QStringLiteral(
      "Mavik 1.0: serveur pop.exemple.fr trop lent (vérification abandonnée après 10 minutes)");
  // Announced before the headers: the items stay, empty, and the tip says why.
  TCheckResult result = engine_->Check(Settings(), 0, true, {});
  EXPECT_EQ(result.Display, TDisplay::Announced);
  EXPECT_EQ(result.Failure, tooLong);
  EXPECT_EQ(Captions(result), std::vector<QString>(3, QStringLiteral(" - Sujet: ")));
  EXPECT_FALSE(Box().Connected());
  // Counting in a filtered mode: nothing was announced, a failure.
  result = engine_->Check(Settings(2, QStringLiteral("x")), 0, true, {});
  EXPECT_EQ(result.Display, TDisplay::Failure);
  EXPECT_EQ(result.Tip, tooLong);
  EXPECT_FALSE(Box().Connected());
  // The next check runs.
  Box().HangOnHeaders = false;
  EXPECT_EQ(engine_->Check(Settings(), 0, true, {}).Display, TDisplay::Announced);
}

// --- The preview finds its message by unique-id.

TEST_F(EngineTest, PreviewShowsTheChosenMessageOrNothing) {
  struct Case {
    const char* name;
    bool uidl;
    std::vector<TFakeMessage> now;  // the maildrop when the item is chosen
    int number;                     // the item's number and id: message 3, "c3"
    const char* peeked;             // "" when nothing is shown
  };
  const auto three = Three();
  for (const Case& c : {
           Case{"unchanged", true, three, 3, "PEEK 3"},
           Case{"an earlier message was deleted", true, {three[1], three[2]}, 3, "PEEK 2"},
           Case{"the message is gone", true, {three[0], three[1], Msg("z9", "Zoé <z@x>", "Autre")}, 3, ""},
           Case{"the number is gone", true, {three[0]}, 3, ""},
           Case{"no ids: the number as listed", false, {three[0], three[1], Msg("", "Z <z@x>", "Autre")}, 3,
                "PEEK 3"}}) {
    SCOPED_TRACE(c.name);
    Engine();
    Box().Messages = c.now;
    Box().Uidl = c.uidl;
    Box().Log.clear();
    {
      const TCheckEngine::TPreview preview(*engine_, c.number, c.uidl ? "c3" : "");
      EXPECT_EQ(preview.Fetched(), std::string(c.peeked) != "");
      if (preview.Fetched()) {
        EXPECT_NE(preview.Message().find("Subject:"), std::string::npos);
      }
      EXPECT_TRUE(Box().Connected()) << "the session stays open while the window shows";
    }
    EXPECT_FALSE(Box().Connected());
    const bool peekedRight = std::string(c.peeked).empty()
                                 ? std::none_of(Box().Log.begin(), Box().Log.end(),
                                                [](const std::string& l) { return l.starts_with("PEEK"); })
                                 : std::find(Box().Log.begin(), Box().Log.end(), c.peeked) != Box().Log.end();
    EXPECT_TRUE(peekedRight);
  }
}

TEST_F(EngineTest, PreviewDuringAnotherSessionLeavesItOpen) {
  Engine();
  Box().Messages = Three();
  ASSERT_TRUE(Box().Connect());
  {
    const TCheckEngine::TPreview preview(*engine_, 1, "a1");
    EXPECT_FALSE(preview.Fetched());
  }
  EXPECT_TRUE(Box().Connected());
}

}  // namespace
}  // namespace mavik
