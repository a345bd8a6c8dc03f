// TSocketConversation: when a request ends, how, and what the callbacks saw.

#include "net/socketconversation.h"

#include "support/blockingpop3.h"
#include "support/scriptedpop3server.h"

#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mavik {
namespace {

using test::ScriptedPop3Server;
using test::WaitEnded;

// A conversation connected to a scripted server; its callbacks are recorded
// as words (a run of reads is one "Data"), "|" marks the end of the wait;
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
    Conversation.OnEnded = [this](TSocketConversation*) { ++Ended; };
    TAsyncSocket* socket = Conversation.ClientSocket();
    socket->SetAddress(ScriptedPop3Server::Address());
    socket->SetPort(Server.Port());
  }

  // Opens the connection and waits for the first line (the greeting).
  void Open() {
    Conversation.ExpectReply(1, "\r\n");
    Conversation.ClientSocket()->SetActive(true);
    WaitEnded(Conversation);
    ASSERT_TRUE(Conversation.Success());
    Events.clear();
    Reads = 0;
    Ended = 0;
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
  int Ended = 0;  // OnEnded calls
};

// Runs the event loop until every event posted before has been handled.
void HandlePosted() {
  QEventLoop loop;
  QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  loop.exec();
}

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
  WaitEnded(talk.Conversation);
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
  WaitEnded(talk.Conversation);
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
  WaitEnded(talk.Conversation);
  ASSERT_TRUE(talk.Conversation.Success());
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back(), std::make_pair(10, 26));  // Current ends above Total
  EXPECT_EQ(talk.Conversation.ExpectedSize, 0);
  progress.clear();
  talk.Conversation.Send("LIST\r\n", "\r\n.\r\n", 6);
  WaitEnded(talk.Conversation);
  EXPECT_TRUE(progress.empty());
}

TEST(SocketConversation, CancelEndsTheRequestWithoutCallbacks) {
  Talk talk("S: +OK hi\nC: LIST\nsilence\n", 0);
  talk.Open();
  talk.Conversation.Send("LIST\r\n", "\r\n", 5);
  QTimer::singleShot(50, [&] { talk.Conversation.Cancel(); });
  EXPECT_FALSE(WaitEnded(talk.Conversation)) << "OnEnded ran after Cancel";
  EXPECT_FALSE(talk.Conversation.Success());
  EXPECT_EQ(talk.EventText(), "");
  EXPECT_EQ(int(talk.Conversation.Status()), int(kStatusNone));
}

// The close was already reported: with no connection left, nothing would
// end the request but the time-out (or nothing at all with TimeOut 0).
TEST(SocketConversation, SendOnAClosedConnectionEndsAtOnce) {
  Talk talk("S: +OK hi\nclose\n", 3);
  talk.Open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !talk.Conversation.ClientSocket()->Active(); }, 5000));
  talk.Events.clear();
  talk.Conversation.Send("LIST\r\n", "\r\n", 5);
  WaitEnded(talk.Conversation);
  EXPECT_FALSE(talk.Conversation.Success());
  EXPECT_FALSE(talk.Conversation.TimedOut());
  EXPECT_FALSE(talk.Conversation.Busy());
  EXPECT_EQ(int(talk.Conversation.Kind()), 0);
  EXPECT_EQ(talk.EventText(), "");
}

// A request that ends inside a call of the owner: ExpectQueued reports it in
// its result, the other calls leave OnEnded to a later pass of the event
// loop; never does OnEnded run inside the call.
struct InsideCallCase {
  const char* Name;
  std::string Script;  // after the greeting
  // Brings the conversation where the call is made (after the greeting).
  std::function<void(Talk&)> Prepare;
  // The call; its result, or false for a call without one.
  std::function<bool(TSocketConversation&)> Call;
  bool Returned;  // the call's result
  bool Success;   // the request's outcome
  std::uint8_t Status;
  int EndedAfter;  // OnEnded calls once the posted events were handled
};

std::ostream& operator<<(std::ostream& out, const InsideCallCase& c) { return out << c.Name; }

class EndInsideACall : public ::testing::TestWithParam<InsideCallCase> {};

TEST_P(EndInsideACall, IsNeverReportedFromInsideIt) {
  const InsideCallCase& c = GetParam();
  Talk talk("S: +OK hi\n" + c.Script, 3);
  talk.Open();
  c.Prepare(talk);
  const int before = talk.Ended;
  EXPECT_EQ(c.Call(talk.Conversation), c.Returned);
  EXPECT_EQ(talk.Ended, before) << "OnEnded ran inside the call";
  EXPECT_FALSE(talk.Conversation.Busy());
  EXPECT_EQ(talk.Conversation.Success(), c.Success);
  EXPECT_EQ(int(talk.Conversation.Status()), int(c.Status));
  EXPECT_FALSE(talk.Conversation.TimerActive());
  HandlePosted();
  EXPECT_EQ(talk.Ended - before, c.EndedAfter);
  EXPECT_FALSE(talk.Conversation.EndPending());
}

void WaitClosed(Talk& talk) {
  ASSERT_TRUE(QTest::qWaitFor([&] { return !talk.Conversation.ClientSocket()->Active(); }, 5000));
}

// Two requests queued, the first one's reply read: the second one's reply
// (or what stands for it) is among the bytes kept.
void QueueTwoAndReadTheFirst(Talk& talk) {
  ASSERT_TRUE(talk.Conversation.Queue("A\r\nB\r\n", 2));
  EXPECT_FALSE(talk.Conversation.ExpectQueued(5, "\r\n")) << "ended before any reply came";
  EXPECT_TRUE(WaitEnded(talk.Conversation));
  ASSERT_EQ(talk.Conversation.Reply(), "+OK a\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, EndInsideACall,
    ::testing::Values(
        InsideCallCase{"SendOnAClosedConnection", "close\n", WaitClosed,
                       [](TSocketConversation& t) {
                         t.Send("LIST\r\n", "\r\n", 5);
                         return false;
                       },
                       false, false, kStatusNone, 1},
        InsideCallCase{"StartTlsWithoutAConnection", "close\n", WaitClosed,
                       [](TSocketConversation& t) {
                         t.StartTls(17);
                         return false;
                       },
                       false, false, kStatusNone, 1},
        InsideCallCase{"QueuedReplyAmongTheBytesKept", "C: A\nC: B\nR: +OK a\\r\\n+OK b\\r\\n\n",
                       QueueTwoAndReadTheFirst,
                       [](TSocketConversation& t) {
                         const bool ended = t.ExpectQueued(5, "\r\n");
                         EXPECT_EQ(t.Reply(), "+OK b\r\n");
                         return ended;
                       },
                       true, true, kStatusNone, 0},
        // The bytes kept for the second reply are over its bound.
        InsideCallCase{"QueuedReplyOverItsBound",
                       "C: A\nC: B\nR: +OK a\\r\\n" + std::string(150, 'x') + "\n",
                       [](Talk& talk) {
                         talk.Conversation.MaxReplySize = 100;
                         QueueTwoAndReadTheFirst(talk);
                       },
                       [](TSocketConversation& t) { return t.ExpectQueued(5, "\r\n"); }, true, false,
                       kStatusTooLarge, 0}),
    [](const ::testing::TestParamInfo<InsideCallCase>& info) { return info.param.Name; });

// An OnEnded waiting in the event loop is dropped by Cancel and by the next
// request, which has its own.
TEST(SocketConversation, PostedEndIsDroppedByCancelAndByTheNextRequest) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "Cancel" : "next request");
    Talk talk("S: +OK hi\nclose\n", 3);
    talk.Open();
    WaitClosed(talk);
    talk.Conversation.Send("LIST\r\n", "\r\n", 5);
    ASSERT_TRUE(talk.Conversation.EndPending());
    if (cancel) {
      talk.Conversation.Cancel();
    } else {
      talk.Conversation.Send("UIDL\r\n", "\r\n", 18);
    }
    HandlePosted();
    EXPECT_EQ(talk.Ended, cancel ? 0 : 1);
  }
}

// Many replies in one read: each one after the first ends inside its
// ExpectQueued, so a reader loops over them without the event loop.
TEST(SocketConversation, BufferedRepliesNeedNoPassOfTheEventLoop) {
  constexpr int count = 2000;
  std::string commands;
  std::string script = "S: +OK hi\n";
  std::string replies = "R: ";
  for (int i = 0; i < count; ++i) {
    commands += "NOOP\r\n";
    script += "C: NOOP\n";
    replies += "+OK " + std::to_string(i) + "\\r\\n";
  }
  Talk talk(script + replies + "\n", 3);
  talk.Open();
  ASSERT_TRUE(talk.Conversation.Queue(commands, count));
  ASSERT_FALSE(talk.Conversation.ExpectQueued(5, "\r\n"));
  ASSERT_TRUE(WaitEnded(talk.Conversation));
  int inside = 0;
  int waited = 1;
  for (int i = 1; i < count; ++i) {
    if (talk.Conversation.ExpectQueued(5, "\r\n")) {
      ++inside;
    } else {
      ASSERT_TRUE(WaitEnded(talk.Conversation));
      ++waited;
    }
    ASSERT_EQ(talk.Conversation.Reply(), "+OK " + std::to_string(i) + "\r\n");
  }
  // The replies came in few reads: at most one wait for each read.
  EXPECT_EQ(talk.Ended, waited);
  EXPECT_LE(waited, talk.Reads);
  EXPECT_GT(inside, 0);
  EXPECT_EQ(talk.Conversation.Queued(), 0);
}

// A peer on loopback, on this thread: it greets, then reads only while the
// event loop runs, or never. The socket's send buffer cannot hold all that
// is handed to it below.
class TSink {
 public:
  TSink(bool reads, std::size_t expected) {
    EXPECT_TRUE(Server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&Server_, &QTcpServer::newConnection, [this, reads, expected] {
      Peer_ = Server_.nextPendingConnection();
      Peer_->write("+OK hi\r\n");
      // Qt then takes no more from the kernel: the client's bytes stay there.
      if (!reads) Peer_->setReadBufferSize(1);
      QObject::connect(Peer_, &QIODevice::readyRead, [this, reads, expected] {
        if (!reads) return;
        const QByteArray data = Peer_->readAll();
        Received += static_cast<std::size_t>(data.size());
        Last += data.toStdString();
        if (Last.size() > 16) Last.erase(0, Last.size() - 16);
        if (Received == expected) Peer_->write("+OK got it\r\n");
      });
    });
  }
  quint16 Port() const { return Server_.serverPort(); }

  std::size_t Received = 0;
  std::string Last;  // the last bytes received

 private:
  QTcpServer Server_;
  QTcpSocket* Peer_ = nullptr;
};

// A conversation connected to the sink, greeting read.
struct SinkTalk {
  SinkTalk(bool reads, std::size_t expected, int timeOut) : Sink(reads, expected), Conversation(&Owner) {
    Conversation.TimeOut = timeOut;
    Conversation.OnReply = [](TSocketConversation*, std::uint8_t, const std::string& reply, bool& success) {
      success = reply.rfind("+OK", 0) == 0;
    };
    Conversation.ClientSocket()->SetAddress(QStringLiteral("127.0.0.1"));
    Conversation.ClientSocket()->SetPort(Sink.Port());
    Conversation.ExpectReply(1, "\r\n");
    Conversation.ClientSocket()->SetActive(true);
    EXPECT_TRUE(WaitEnded(Conversation));
    EXPECT_TRUE(Conversation.Success());
  }
  TSink Sink;
  QObject Owner;
  TSocketConversation Conversation;
};

const std::string kBig = std::string(32 << 20, 'x') + "\r\n";
const std::string kTail = "NOOP\r\n";

// What finds no room goes out as the socket drains, in order, and the calls
// return at once: the peer runs on this thread and has read nothing yet when
// they return.
TEST(SocketConversation, BytesBeyondTheSendBufferGoOutAsItDrains) {
  SinkTalk talk(true, kBig.size() + kTail.size(), 10);
  talk.Conversation.Send(kBig, "\r\n", 5);
  ASSERT_TRUE(talk.Conversation.Queue(kTail));
  // The point of the test: the socket had no room for all of it.
  ASSERT_GT(talk.Conversation.Unsent(), 0u);
  EXPECT_EQ(talk.Sink.Received, 0u);
  EXPECT_TRUE(WaitEnded(talk.Conversation));
  EXPECT_TRUE(talk.Conversation.Success()) << int(talk.Conversation.Status());
  EXPECT_EQ(talk.Conversation.Reply(), "+OK got it\r\n");
  EXPECT_EQ(talk.Sink.Received, kBig.size() + kTail.size());
  EXPECT_EQ(talk.Sink.Last, "xxxxxxxx\r\nNOOP\r\n");
  EXPECT_EQ(talk.Conversation.Unsent(), 0u);
}

// A peer that takes nothing: past TimeOut seconds without room the bytes are
// dropped and, with no request pending, the connection is closed.
TEST(SocketConversation, BytesWithoutRoomForTimeOutSecondsCloseTheConnection) {
  SinkTalk talk(false, 0, 1);
  ASSERT_TRUE(talk.Conversation.Queue(kBig));
  ASSERT_TRUE(talk.Conversation.Queue(kTail));
  ASSERT_GT(talk.Conversation.Unsent(), 0u);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !talk.Conversation.ClientSocket()->Active(); }, 10000));
  EXPECT_EQ(talk.Conversation.Unsent(), 0u);
}

}  // namespace
}  // namespace mavik
