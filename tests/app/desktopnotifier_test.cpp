// Desktop notifications against a notification server written for the test,
// in this process, on the private session bus that dbus-run-session gives
// the test.
#include "app/desktopnotifier.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <vector>

namespace mavik {
namespace {

struct TReceived {
  QString AppName;
  uint ReplacesId;
  QString Summary;
  QString Body;
  QStringList Actions;
};

// org.freedesktop.Notifications as a server answers it: a new id, or the one
// replaced.
class FakeServer : public QObject {
  Q_OBJECT
 public:
  std::vector<TReceived> Received;
  uint NextId = 41;
};

class FakeServerAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  explicit FakeServerAdaptor(FakeServer* server) : QDBusAbstractAdaptor(server), server_(server) {}
 signals:
  // As a server tells that the user chose an action.
  void ActionInvoked(uint id, const QString& key);

 public slots:
  uint Notify(const QString& appName, uint replacesId, const QString&, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap&, int) {
    server_->Received.push_back({appName, replacesId, summary, body, actions});
    return replacesId ? replacesId : ++server_->NextId;
  }

 private:
  FakeServer* server_;
};

class DesktopNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.isConnected()) << "run under dbus-run-session";
    new FakeServerAdaptor(&server_);
    ASSERT_TRUE(bus_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server_));
    ASSERT_TRUE(bus_.registerService(QStringLiteral("org.freedesktop.Notifications")));
  }
  void TearDown() override {
    bus_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    bus_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
  }

  QDBusConnection bus_ = QDBusConnection::sessionBus();
  FakeServer server_;
};

TEST_F(DesktopNotifierTest, EachNotificationReplacesTheLastOne) {
  TDesktopNotifier notifier;
  QSignalSpy shown(&notifier, &TDesktopNotifier::Shown);
  notifier.Show(QStringLiteral("Mavik 1.0: Sans Filtre - 1 message(s) en attente"),
                {QStringLiteral("Alice - Sujet: Bonjour")}, 1);
  ASSERT_TRUE(shown.wait(5000));
  EXPECT_EQ(notifier.LastId(), 42u);
  notifier.Show(QStringLiteral("Mavik 1.0: Sans Filtre - 2 message(s) en attente"),
                {QStringLiteral("Alice - Sujet: Bonjour"), QStringLiteral("Bob - Sujet: Re: Bonjour")}, 2);
  ASSERT_TRUE(shown.wait(5000));
  ASSERT_EQ(server_.Received.size(), 2u);
  EXPECT_EQ(server_.Received[0].AppName, QStringLiteral("Mavik"));
  EXPECT_EQ(server_.Received[0].ReplacesId, 0u);
  EXPECT_EQ(server_.Received[1].ReplacesId, 42u);
  EXPECT_EQ(server_.Received[1].Summary, QStringLiteral("Mavik 1.0: Sans Filtre - 2 message(s) en attente"));
  EXPECT_EQ(server_.Received[1].Body, QStringLiteral("Alice - Sujet: Bonjour\nBob - Sujet: Re: Bonjour"));
  EXPECT_EQ(notifier.LastId(), 42u);
}

// The actions go as key and label pairs; the choice of one comes back for
// the notification shown last only.
TEST_F(DesktopNotifierTest, ActionsGoAsPairsAndTheirChoiceComesBack) {
  TDesktopNotifier notifier;
  QSignalSpy shown(&notifier, &TDesktopNotifier::Shown);
  QSignalSpy invoked(&notifier, &TDesktopNotifier::ActionInvoked);
  notifier.Show(QStringLiteral("Mavik 1.0: Sans Filtre - 1 message(s) en attente"),
                {QStringLiteral("Alice - Sujet: Bonjour")}, 1,
                {{QStringLiteral("default"), QStringLiteral("Afficher")},
                 {QStringLiteral("mark-read"), QStringLiteral("Marquer comme lu")},
                 {QStringLiteral("delete"), QStringLiteral("Supprimer")}});
  ASSERT_TRUE(shown.wait(5000));
  ASSERT_EQ(server_.Received.size(), 1u);
  EXPECT_EQ(server_.Received[0].Actions,
            (QStringList{QStringLiteral("default"), QStringLiteral("Afficher"), QStringLiteral("mark-read"),
                         QStringLiteral("Marquer comme lu"), QStringLiteral("delete"), QStringLiteral("Supprimer")}));
  auto* adaptor = server_.findChild<FakeServerAdaptor*>();
  ASSERT_NE(adaptor, nullptr);
  emit adaptor->ActionInvoked(7, QStringLiteral("delete"));  // another program's notification
  emit adaptor->ActionInvoked(notifier.LastId(), QStringLiteral("mark-read"));
  ASSERT_TRUE(invoked.wait(5000));
  ASSERT_EQ(invoked.count(), 1);
  EXPECT_EQ(invoked.at(0).at(0).toString(), QStringLiteral("mark-read"));
  // Without actions, none is sent.
  notifier.Show(QStringLiteral("deux"), {QStringLiteral("b")}, 1);
  ASSERT_TRUE(shown.wait(5000));
  EXPECT_TRUE(server_.Received.back().Actions.isEmpty());
}

// A notification apart (an action that failed) replaces none and is
// replaced by none: the mail's notification stays the one Show replaces,
// and its actions still come back.
TEST_F(DesktopNotifierTest, NotificationApartLeavesTheMailOne) {
  TDesktopNotifier notifier;
  QSignalSpy shown(&notifier, &TDesktopNotifier::Shown);
  QSignalSpy invoked(&notifier, &TDesktopNotifier::ActionInvoked);
  notifier.Show(QStringLiteral("un"), {QStringLiteral("a")}, 1, {{QStringLiteral("delete"), QStringLiteral("Supprimer")}});
  ASSERT_TRUE(shown.wait(5000));
  const std::uint32_t mail = notifier.LastId();
  notifier.ShowApart(QStringLiteral("Mavik 1.0: Ce message n'est plus sur le serveur : rien n'a été supprimé"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server_.Received.size() == 2; }, 5000));
  EXPECT_EQ(server_.Received[1].ReplacesId, 0u);
  EXPECT_TRUE(server_.Received[1].Actions.isEmpty());
  EXPECT_EQ(notifier.LastId(), mail);
  auto* adaptor = server_.findChild<FakeServerAdaptor*>();
  ASSERT_NE(adaptor, nullptr);
  emit adaptor->ActionInvoked(mail, QStringLiteral("delete"));
  ASSERT_TRUE(invoked.wait(5000));
  notifier.Show(QStringLiteral("deux"), {QStringLiteral("b")}, 1);
  ASSERT_TRUE(shown.wait(5000));
  EXPECT_EQ(server_.Received.back().ReplacesId, mail);
}

TEST_F(DesktopNotifierTest, WithoutAServerNothingHappens) {
  TDesktopNotifier notifier;
  QSignalSpy shown(&notifier, &TDesktopNotifier::Shown);
  notifier.Show(QStringLiteral("un"), {QStringLiteral("a")}, 1);
  ASSERT_TRUE(shown.wait(5000));
  bus_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
  notifier.Show(QStringLiteral("deux"), {QStringLiteral("b")}, 1);
  EXPECT_FALSE(shown.wait(1000));
  EXPECT_EQ(server_.Received.size(), 1u);
  // The id of the last notification shown stays, for when a server comes back.
  EXPECT_EQ(notifier.LastId(), 42u);
}

struct BodyCase {
  const char* name;
  QStringList lines;
  int count;
  QString body;
};

class NotificationBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(NotificationBody, IsPlainText) {
  EXPECT_EQ(TDesktopNotifier::Body(GetParam().lines, GetParam().count), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, NotificationBody,
    ::testing::Values(
        // The body's markup (b, i, u, a, img and entities) reads nothing of a
        // sender's or a subject's text.
        BodyCase{"MarkupShowsAsText",
                 {QStringLiteral("<b>Éric</b> - Sujet: <a href=\"http://x\">clic</a> & &amp;")},
                 1,
                 QStringLiteral("&lt;b&gt;Éric&lt;/b&gt; - Sujet: &lt;a href=&quot;http://x&quot;&gt;clic&lt;/a&gt; "
                                "&amp; &amp;amp;")},
        BodyCase{"FiveLinesAtMost",
                 {"1", "2", "3", "4", "5", "6", "7"},
                 7,
                 QStringLiteral("1\n2\n3\n4\n5\n… et 2 autres messages")},
        BodyCase{"FiveExactly", {"1", "2", "3", "4", "5"}, 5, QStringLiteral("1\n2\n3\n4\n5")},
        // The check lists fewer items than it counts (the menu's cap).
        BodyCase{"MoreCountedThanListed", {"1", "2"}, 40, QStringLiteral("1\n2\n… et 38 autres messages")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mavik

#include "desktopnotifier_test.moc"
