// TSocketConversation: when a request ends, how, and what the callbacks saw.

#include "net/socketconversation.h"

#include "support/scriptedpop3server.h"

#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mavik {
namespace {

using test::ScriptedPop3Server;

// A conversation connected to a scripted server; its callbacks are recorded
// as words (a run of reads is one "Data"), "|" marks the end of WaitReply;
// Reads counts the reads since the greeting.
// A reply is judged positive when it starts with '+'.
class Talk {
 public:
  explicit Talk(const std::string& script, int timeOut) : Server(script), Conversation(&Owner) {
    Conversation.TimeOut = timeOut;
    Conversation.OnData = [this](TSocketConversation* sender, std::uint8_t, std::string_view, bool&) {
      EXPECT_EQ(sender, &Conversation);
      ++Reads;
      if (Events.empty() || Events.back() != "Data") Events.push_back("Data");
    };
    Conversation.OnReply = [this](TSocketConversation*, std::uint8_t kind, const std::string& reply,
                                  bool& success) {
      Events.push_back(kind == 0 ? "Reply0" : "Reply");
      if (!reply.empty() && reply[0] == '+') success = true;
    };
    Conversation.OnFailure = [this](TSocketConversation*, std::uint8_t, std::uint8_t status) {
      Events.push_back("Failure" + std::to_string(status));
    };
    Conversation.OnClosed = [this](TSocketConversation*) { Events.push_back("Closed"); };
    TAsyncSocket* socket = Conversation.ClientSocket();
    socket->SetAddress(ScriptedPop3Server::Address());
    socket->SetPort(Server.Port());
  }

  // Opens the connection and waits for the first line (the greeting).
  void Open() {
    Conversation.ExpectReply(1, "\r\n");
    Conversation.ClientSocket()->SetActive(true);
    Conversation.WaitReply();
    ASSERT_TRUE(Conversation.Success());
    Events.clear();
    Reads = 0;
  }

  std::string EventText() const {
    std::string text;
    for (const std::string& e : Events) text += (text.empty() ? "" : " ") + e;
    return text;
  }

  ScriptedPop3Server Server;
  QObject Owner;
  TSocketConversation Conversation;
  std::vector<std::string> Events;
  int Reads = 0;
};

struct ExchangeCase {
  const char* Name;
  std::string Script;  // after the greeting and "C: LIST"
  const char* Terminator;
  int TimeOut;
  bool Success;
  std::optional<std::string> Reply;
  std::uint8_t Status;
  const char* Events;
  std::int64_t MaxReplySize = 0;
  int Reads = 0;  // reads the reply came in (0: not counted)
};

std::ostream& operator<<(std::ostream& out, const ExchangeCase& c) {
  return out << c.Name;
}

class Exchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(Exchange, EndsAsExpected) {
  const ExchangeCase& c = GetParam();
  Talk talk("S: +OK hi\nC: LIST\n" + c.Script, c.TimeOut);
  talk.Open();
  talk.Conversation.MaxReplySize = c.MaxReplySize;
  talk.Conversation.Send("LIST\r\n", c.Terminator, 5);
  EXPECT_TRUE(talk.Conversation.Busy());
  talk.Conversation.WaitReply();
  talk.Events.push_back("|");
  EXPECT_EQ(talk.Conversation.Success(), c.Success);
  if (c.Reply) {
    EXPECT_EQ(talk.Conversation.Reply(), *c.Reply);
  }
  EXPECT_EQ(int(talk.Conversation.Status()), int(c.Status));
  EXPECT_EQ(talk.EventText(), c.Events);
  if (c.Reads > 0) {
    EXPECT_EQ(talk.Reads, c.Reads) << "the reply came in another number of reads";
  }
  EXPECT_FALSE(talk.Conversation.Busy());
  EXPECT_EQ(talk.Conversation.Kind(), 0);
  EXPECT_FALSE(talk.Conversation.TimerActive());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Exchange,
    ::testing::Values(ExchangeCase{"InOneRead", "S: +OK\nS: 1 2\nS: .\n", "\r\n.\r\n", 2, true,
                                   "+OK\r\n1 2\r\n.\r\n", kStatusNone, "Data Reply |", 0, 1},
                      ExchangeCase{"SplitOverReads", "split 3\nS: +OK\nS: 1 2\nS: .\n", "\r\n.\r\n", 2, true,
                                   "+OK\r\n1 2\r\n.\r\n", kStatusNone, "Data Reply |", 0, 5},
                      ExchangeCase{"TerminatorSplitBetweenReads", "R: +OK\\r\\n.\npause 50\nR: \\r\\n\n", "\r\n.\r\n",
                                   2, true, "+OK\r\n.\r\n", kStatusNone, "Data Reply |", 0, 2},
                      ExchangeCase{"EmptyTerminatorEndsAtTheFirstRead", "R: +O\npause 300\nS: K\n", "", 2,
                                   true, "+O", kStatusNone, "Data Reply |", 0, 1},
                      ExchangeCase{"ShorterThanItsTerminator", "R: \\r\\n\nsilence\n", "\r\n.\r\n", 1, false,
                                   "\r\n", kStatusTimeOut, "Data Failure6 |"},
                      ExchangeCase{"TimeOutZeroWaitsForTheClose", "pause 1300\nclose\n", "\r\n", 0, false, "",
                                   kStatusNone, "Closed |"},
                      ExchangeCase{"SteadyPiecesNeverTimeOut",
                                   "trickle 40\nS: +OK a reply that takes longer than the limit\n", "\r\n", 1,
                                   true, "+OK a reply that takes longer than the limit\r\n", kStatusNone,
                                   "Data Reply |"},
                      ExchangeCase{"PeerClosesDuringTheWait", "S: +OK partial\nclose\n", "\r\n.\r\n", 2,
                                   false, "+OK partial\r\n", kStatusNone, "Data Closed |"},
                      ExchangeCase{"NegativeReplyIsNotAFailureHere", "S: -ERR no\n", "\r\n", 2, false,
                                   "-ERR no\r\n", kStatusNone, "Data Reply |"},
                      ExchangeCase{"ReplyOverItsBound", "S: +OK\nfill 100000\nS: .\n", "\r\n.\r\n", 2, false,
                                   "", kStatusTooLarge, "Data Failure8 Closed |", 1000}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) { return info.param.Name; });

TEST(SocketConversation, BytesAfterATimeOutCompleteWithKindZero) {
  Talk talk("S: +OK hi\nC: LIST\npause 1500\nS: +OK late\n", 1);
  talk.Open();
  talk.Conversation.Send("LIST\r\n", "\r\n", 5);
  talk.Conversation.WaitReply();
  EXPECT_FALSE(talk.Conversation.Success());
  EXPECT_TRUE(talk.Conversation.TimedOut());
  EXPECT_EQ(int(talk.Conversation.Status()), int(kStatusTimeOut));
  // The connection stays open; the late reply is appended and completes at once.
  EXPECT_TRUE(talk.Conversation.ClientSocket()->Active());
  EXPECT_TRUE(QTest::qWaitFor([&] { return talk.EventText().find("Reply0") != std::string::npos; }, 5000));
  EXPECT_EQ(talk.EventText(), "Failure6 Data Reply0");
  EXPECT_EQ(talk.Conversation.Reply(), "+OK late\r\n");
  // The next request starts from an empty reply.
  talk.Conversation.Send("NOOP\r\n", "\r\n", 5);
  EXPECT_EQ(talk.Conversation.Reply(), "");
  talk.Conversation.Cancel();
}

TEST(SocketConversation, ProgressOnlyWithAnExpectedSize) {
  Talk talk("S: +OK hi\nC: LIST\nsplit 10\nS: +OK\nS: 0123456789abcdef\nS: .\nC: LIST\nS: +OK\nS: .\n", 2);
  std::vector<std::pair<std::int32_t, std::int32_t>> progress;
  talk.Conversation.OnProgress = [&](QObject* sender, std::int32_t total, std::int32_t current) {
    EXPECT_EQ(sender, &talk.Owner);
    progress.emplace_back(total, current);
  };
  talk.Open();
  talk.Conversation.ExpectedSize = 10;
  talk.Conversation.Send("LIST\r\n", "\r\n.\r\n", 6);
  talk.Conversation.WaitReply();
  ASSERT_TRUE(talk.Conversation.Success());
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back(), std::make_pair(10, 26));  // Current ends above Total
  EXPECT_EQ(talk.Conversation.ExpectedSize, 0);
  progress.clear();
  talk.Conversation.Send("LIST\r\n", "\r\n.\r\n", 6);
  talk.Conversation.WaitReply();
  EXPECT_TRUE(progress.empty());
}

TEST(SocketConversation, CancelEndsTheRequestWithoutCallbacks) {
  Talk talk("S: +OK hi\nC: LIST\nsilence\n", 0);
  talk.Open();
  talk.Conversation.Send("LIST\r\n", "\r\n", 5);
  QTimer::singleShot(50, [&] { talk.Conversation.Cancel(); });
  talk.Conversation.WaitReply();
  EXPECT_FALSE(talk.Conversation.Success());
  EXPECT_EQ(talk.EventText(), "");
  EXPECT_EQ(int(talk.Conversation.Status()), int(kStatusNone));
}

// The close was already reported: with no connection left, nothing can end
// the wait but the time-out (or nothing at all with TimeOut 0).
TEST(SocketConversation, SendOnAClosedConnectionEndsAtOnce) {
  Talk talk("S: +OK hi\nclose\n", 3);
  talk.Open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !talk.Conversation.ClientSocket()->Active(); }, 5000));
  talk.Events.clear();
  talk.Conversation.Send("LIST\r\n", "\r\n", 5);
  talk.Conversation.WaitReply();
  EXPECT_FALSE(talk.Conversation.Success());
  EXPECT_FALSE(talk.Conversation.TimedOut());
  EXPECT_FALSE(talk.Conversation.Busy());
  EXPECT_EQ(int(talk.Conversation.Kind()), 0);
  EXPECT_EQ(talk.EventText(), "");
}

}  // namespace
}  // namespace mavik
