// Framing, dispatch, state machine, SSL detection and start-up handling, on
// byte-built message streams.

#include <set>

#include <gtest/gtest.h>

#include "common/format.h"
#include "log/log.h"
#include "wire.h"
#include "support/log_capture.h"

namespace bf::pgsql {
namespace {

using namespace testing;  // NOLINT
using bf::testing::LogCapture;


std::string selectOneResponse() {
  // A whole answer to a one-row query in protocol order. Tests that send it after a Query expect
  // one event with AffectedRows() of 1, so changing the row or the tag changes them all.
  return RowDesc({"?column?"}) + DataRow("1") + Complete("SELECT 1") + Ready();
}

TEST(Framing, EverySplitPointOfRequestAndResponseGivesTheSameEvent) {
  const std::string req = Query("SELECT 1");
  const std::string rsp = selectOneResponse();
  // Cuts between two messages leave nothing incomplete.
  const std::set<std::size_t> boundaries = {
      RowDesc({"?column?"}).size(), RowDesc({"?column?"}).size() + DataRow("1").size(),
      RowDesc({"?column?"}).size() + DataRow("1").size() + Complete("SELECT 1").size()};
  for (int side = 0; side < 2; ++side) {
    const std::string& bytes = side == 0 ? req : rsp;
    // The cut runs from 1 to size - 1, so neither piece is empty. Each cut gets a fresh
    // connection, which keeps a bad split from spoiling the next one.
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      SCOPED_TRACE(::testing::Message() << (side == 0 ? "request" : "response") << " cut at " << cut);
      Conn c;
      c.login();
      if (side == 0) {
        EXPECT_EQ(c.request(req.substr(0, cut)), tcp::DecoderNeedMore);
        // ST_REQ_PROCESSING records that part of a message is held back. The second piece has to
        // be joined to it, and the answer is sent after the request is whole.
        EXPECT_EQ(c.dec().state(), ST_REQ_PROCESSING);
        EXPECT_EQ(c.request(req.substr(cut)), tcp::DecoderDone);
        c.response(rsp);
      } else {
        c.request(req);
        const bool whole = boundaries.count(cut) != 0;
        EXPECT_EQ(c.response(rsp.substr(0, cut)), whole ? tcp::DecoderDone : tcp::DecoderNeedMore);
        // The state follows the framing and not the query: after a cut behind RowDesc the decoder
        // is already in ST_RESP_PROCESSED, although CommandComplete and ReadyForQuery are still to
        // come.
        EXPECT_EQ(c.dec().state(), whole ? ST_RESP_PROCESSED : ST_RESP_PROCESSING);
        EXPECT_EQ(c.response(rsp.substr(cut)), tcp::DecoderDone);
      }
      auto evts = c.events();
      ASSERT_EQ(evts.size(), 1u);
      EXPECT_EQ(evts[0]->Text(), "SELECT 1");
      EXPECT_EQ(evts[0]->Verb(), "select");
      EXPECT_EQ(evts[0]->AffectedRows(), 1u);
      EXPECT_EQ(c.dec().state(), ST_RESP_PROCESSED);
    }
  }
}

TEST(Framing, OneByteSegments) {
  Conn c;
  c.login();
  // Both queries go out before any answer, so the single response belongs to the second. The first
  // is closed with Duration(1000), the value these tests expect for a statement that ended without
  // an answer of its own.
  c.requestChunks(Query("SELECT 1") + Query("SELECT 2"), 1);
  c.responseChunks(selectOneResponse(), 1);
  // The first query was overtaken by the second before any answer came.
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 2u);
  EXPECT_EQ(evts[0]->Text(), "SELECT 1");
  EXPECT_EQ(evts[0]->Duration(), Duration(1000));
  EXPECT_EQ(evts[1]->Text(), "SELECT 2");
  EXPECT_EQ(evts[1]->AffectedRows(), 1u);
}

TEST(Framing, LengthWords) {
  struct Case {
    const char* name;
    std::string bytes;
    tcp::DecoderResponse want;
    PostgreSQLTransactionState state;
  };
  // The length word counts its own four bytes, so 3 is impossible, 4 means an empty payload, and
  // MAX_MESSAGE_PAYLOAD + 4 is a payload exactly at the ceiling. One more is corrupt at once,
  // without waiting for the bytes. Unknown types with a valid length are stepped over.
  const Case cases[] = {
      {"length 3", Fe('Q').lengthWord(3).str() + "x", tcp::DecoderDone, ST_CORRUPTED},
      {"length 4 (empty payload)", Fe('S').lengthWord(4).str(), tcp::DecoderDone, ST_REQ_PROCESSED},
      {"payload at the ceiling waits for more", Fe('Q').lengthWord(MAX_MESSAGE_PAYLOAD + 4).str(), tcp::DecoderNeedMore,
       ST_REQ_PROCESSING},
      {"payload above the ceiling", Fe('Q').lengthWord(MAX_MESSAGE_PAYLOAD + 5).str(), tcp::DecoderDone, ST_CORRUPTED},
      {"length word wraps", Fe('Q').lengthWord(0xFFFFFFFF).str(), tcp::DecoderDone, ST_CORRUPTED},
      {"start-up length below 4", std::string("\0\0\0\3", 4), tcp::DecoderDone, ST_CORRUPTED},
      {"Terminate with payload", Fe('X').raw("z").str(), tcp::DecoderDone, ST_CORRUPTED},
      {"Query too short", Fe('Q').str(), tcp::DecoderDone, ST_CORRUPTED},
      {"unknown alphanumeric type skipped", Fe('W').raw("abc").str(), tcp::DecoderDone, ST_REQ_PROCESSED},
      {"unknown binary type skipped", Fe('\x01').raw("abc").str(), tcp::DecoderDone, ST_REQ_PROCESSED},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c;
    c.login();
    // A corrupt message returns DecoderDone just as a good one does, so the result alone cannot
    // tell them apart and the state is checked too.
    EXPECT_EQ(c.request(tc.bytes), tc.want);
    EXPECT_EQ(c.dec().state(), tc.state);
  }
}

TEST(Framing, InvalidLengthIsLogged) {
  LogCapture logs(log::DEBUG);
  Conn c;
  c.request(Fe('Q').lengthWord(3).str());
  EXPECT_TRUE(logs.contains("ST_CORRUPTED due to err [Invalid length for msgtype]"));
  // The client address in braces starts the log text even though no login took place, since the
  // first request is enough to set the origin.
  EXPECT_TRUE(logs.contains("{127.0.0.1:40000} "));
}

TEST(Dispatch, BadReadyForQueryLengthStopsTheBuffer) {
  LogCapture logs(log::DEBUG);
  Conn c;
  c.login();
  c.request(Query("SELECT 1"));
  // ReadyForQuery carries one status byte and this one has two. The valid CommandComplete and
  // ReadyForQuery behind it in the same buffer must not be read, so SELECT 1 leaves neither an
  // event nor a pending entry.
  c.response(Be('Z').raw("II").str() + Complete("SELECT 1") + Ready());
  EXPECT_EQ(c.dec().state(), ST_CORRUPTED);
  EXPECT_TRUE(logs.contains("invalid payload len for [BMSG_ReadyForQuery], expected 1..1 and is 2"));
  EXPECT_TRUE(c.events().empty());
  EXPECT_EQ(c.dec().pendingCount(), 0u);
  // Corrupted: data dropped until a reset.
  EXPECT_EQ(c.request(Query("SELECT 2")), tcp::DecoderDone);
  EXPECT_EQ(c.dec().state(), ST_CORRUPTED);
  c.dec().OnReset();
  // The origin is known here, so the reset leads to ST_RESET and decoding resumes with the next
  // request. In Transitions the same call ends in ST_INIT, because Terminate had cleared the
  // origin.
  EXPECT_EQ(c.dec().state(), ST_RESET);
  c.request(Query("SELECT 3"));
  c.response(selectOneResponse());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->Text(), "SELECT 3");
  EXPECT_EQ(evts[0]->User(), "alice");  // the reset keeps the session
}

TEST(Dispatch, UnknownServerMessagesAreSkipped) {
  LogCapture logs(log::DEBUG);
  Conn c;
  c.login();
  c.request(Query("SELECT 1"));
  // Both unknown messages have a correct length, so the decoder can step over them and still find
  // the real answer behind them. The log gives the payload without the length word: "xyz" is 3.
  c.response(Be('W').raw("xyz").str() + Be('\x02').raw("q").str() + selectOneResponse());
  EXPECT_TRUE(logs.contains(": UNHANDLED msgType=W payloadLen=3"));
  EXPECT_EQ(c.events().size(), 1u);
}

TEST(StateMachine, Transitions) {
  Conn c;
  EXPECT_EQ(c.dec().state(), ST_INIT);
  // Response data before any request is dropped.
  EXPECT_EQ(c.response(AuthOk()), tcp::DecoderDone);
  EXPECT_EQ(c.dec().state(), ST_INIT);
  c.request(Startup({{"user", "bob"}}));
  EXPECT_EQ(c.dec().state(), ST_REQ_PROCESSED);
  EXPECT_EQ(c.dec().origin(), "127.0.0.1:40000");
  c.response(AuthOk());
  EXPECT_EQ(c.dec().state(), ST_RESP_PROCESSED);
  EXPECT_EQ(c.dec().user(), "bob");
  // The start-up named no database, so the user name is taken, as the PostgreSQL server does. Both
  // names appear after AuthenticationOk and not with the request.
  EXPECT_EQ(c.dec().database(), "bob");
  c.request(Query("SELECT 1"));
  EXPECT_EQ(c.dec().state(), ST_REQ_PROCESSED);
  // Terminate clears the connection at once.
  c.request(Fe('X').str());
  // Terminate gets no answer from the server, so the clearing has to happen on the request itself.
  EXPECT_EQ(c.dec().state(), ST_INIT);
  EXPECT_EQ(c.dec().user(), "unknown_user");
  // The pending query was reported as ended.
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->Duration(), Duration(1000));
  // OnReset without origin goes back to ST_INIT.
  c.dec().OnReset();
  EXPECT_EQ(c.dec().state(), ST_INIT);
}

TEST(StateMachine, EndOfResponseStreamSendsEveryPendingStatement) {
  Conn c;
  c.login();
  c.request(Parse("a", "SELECT 1") + Bind("", "a", {}) + Execute("") + Execute("") + Execute(""));
  // Five messages give four entries: the named Parse and each Execute are pending, while Bind adds
  // none.
  EXPECT_EQ(c.dec().pendingCount(), 4u);
  // Null data marks the end of the response stream. The pending statements are then sent oldest
  // first, so the prepare leads and the executes follow.
  c.dec().OnResponse(Time(), nullptr);
  EXPECT_EQ(c.dec().pendingCount(), 0u);
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 4u);  // the named prepare and three executes
  for (auto& e : evts) EXPECT_EQ(e->Duration(), Duration(1000));
  EXPECT_EQ(evts[0]->Action(), "prepare");
  EXPECT_EQ(evts[3]->Action(), "execute");
}

TEST(StateMachine, ParseOvertakesPendingSimpleQuery) {
  Conn c;
  c.login();
  c.request(Query("SELECT 1"));
  c.request(Parse("", "SELECT 2"));
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->Text(), "SELECT 1");
  EXPECT_EQ(evts[0]->Duration(), Duration(1000));
  EXPECT_TRUE(c.dec().onExtendedProtocol());
  // The entry left is the unnamed Parse. It has produced no event yet, so the one event above is
  // the simple query that it overtook.
  EXPECT_EQ(c.dec().pendingCount(), 1u);
}

TEST(Ssl, Answers) {
  {
    SCOPED_TRACE("refused");
    Conn c;
    c.request(SSLRequest());
    EXPECT_EQ(c.dec().ssl(), SSL_REQUESTED);
    // The answer to SSLRequest is a bare byte without a length word, so it must be taken before
    // normal framing, which would wait for more. After N the same connection goes on with a
    // clear-text start-up.
    EXPECT_EQ(c.response("N"), tcp::DecoderDone);
    EXPECT_EQ(c.dec().ssl(), SSL_OFF);
    c.login("carol", "db1");
    EXPECT_EQ(c.dec().user(), "carol");
  }
  // Encryption is recognised by the S answer or, without it, by a TLS record header straight after
  // the request. The length 5 is given because the header holds a zero byte.
  for (std::string answer : {std::string("S"), std::string("\x17\x03\x03\x00\x10", 5)}) {
    SCOPED_TRACE(answer == "S" ? "accepted" : "TLS record");
    Conn c;
    c.request(SSLRequest());
    EXPECT_EQ(c.response(answer), tcp::DecoderStop);
    EXPECT_EQ(c.dec().state(), ST_ENCRYPTED);
    EXPECT_EQ(c.dec().ssl(), SSL_ON);
    // Once the connection is encrypted, request bytes return DecoderStop while response bytes are
    // dropped with DecoderDone. A caller must not expect the same result from both sides.
    EXPECT_EQ(c.request("\x16\x03\x01garbage"), tcp::DecoderStop);
    EXPECT_EQ(c.response("\x17\x03\x03more"), tcp::DecoderDone);
    c.dec().OnReset();
    // A reset keeps the session, and the session is still encrypted, so the state stays. OnClear
    // starts a new connection, and clear text is decoded again from there.
    EXPECT_EQ(c.dec().state(), ST_ENCRYPTED);
    c.dec().OnClear();
    EXPECT_EQ(c.dec().state(), ST_INIT);
    c.login();
    c.request(Query("SELECT 1"));
    c.response(selectOneResponse());
    EXPECT_EQ(c.events().size(), 1u);
  }
}

// A request that begins with a TLS record: a ClientHello sent first (direct
// TLS) or a record of a connection picked up after its handshake. Encrypted
// without a key log, never a decode error; with one, a ClientHello or the
// server's 'S' starts following the records.
TEST(Ssl, TlsRecordsWhereARequestBegins) {
  const std::string hello = std::string("\x16\x03\x01\x00\x40\x01\x00\x00\x3c\x03\x03", 11) + "random";
  const std::string appData = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x');
  const std::uint64_t errors = DecodeErrorCount();
  for (const std::string& first : {hello, appData}) {
    Conn c;
    EXPECT_EQ(c.request(first), tcp::DecoderStop);
    EXPECT_EQ(c.dec().state(), ST_ENCRYPTED);
  }
  EXPECT_EQ(DecodeErrorCount(), errors);

  Conn direct(tls::KeyLog::FromText(""));
  EXPECT_EQ(direct.request(hello), tcp::DecoderDone);  // the rest of the hello to come
  EXPECT_NE(direct.dec().tlsTunnel(), nullptr);
  Conn negotiated(tls::KeyLog::FromText(""));
  negotiated.request(SSLRequest());
  EXPECT_EQ(negotiated.response("S"), tcp::DecoderDone);
  EXPECT_NE(negotiated.dec().tlsTunnel(), nullptr);
  // Records before any hello: the connection is encrypted from then on.
  EXPECT_EQ(negotiated.request(appData), tcp::DecoderStop);
  EXPECT_EQ(negotiated.dec().tlsTunnel(), nullptr);
  EXPECT_EQ(negotiated.dec().state(), ST_ENCRYPTED);
  EXPECT_EQ(DecodeErrorCount(), errors);

  // A TLS connection's last records (a close_notify captured after the
  // other side's FIN) are no new encrypted connection: not on the cleared
  // handler, nor on a fresh one told that the server had closed.
  Conn cleared;
  cleared.request(SSLRequest());
  EXPECT_EQ(cleared.response("S"), tcp::DecoderStop);
  cleared.dec().OnClear();
  cleared.dec().OnClear();
  EXPECT_EQ(cleared.request(appData), tcp::DecoderDone);
  EXPECT_NE(cleared.dec().state(), ST_ENCRYPTED);
  Conn late;
  late.dec().OnServerGone();
  EXPECT_EQ(late.request(appData), tcp::DecoderDone);
  EXPECT_NE(late.dec().state(), ST_ENCRYPTED);
  // A new connection on the same handler is followed again.
  EXPECT_EQ(cleared.request(hello), tcp::DecoderStop);
  EXPECT_EQ(cleared.dec().state(), ST_ENCRYPTED);
}

TEST(Gss, AcceptedEndsDecoding) {
  // The answer alone, or with the client's clear-text start-up that the server
  // will refuse already behind it in the capture.
  for (std::string answer : {std::string("G"), "G" + Be('R').i32(0).str()}) {
    // The second form puts an AuthenticationOk behind the G in one buffer. G must still be read as
    // the answer, although with bytes behind it it also looks like the start of a CopyInResponse.
    SCOPED_TRACE(answer.size() == 1 ? "alone" : "with more bytes");
    Conn c;
    c.request(GSSENCRequest());
    EXPECT_EQ(c.dec().ssl(), GSS_REQUESTED);
    EXPECT_EQ(c.response(answer), tcp::DecoderStop);
    EXPECT_EQ(c.dec().state(), ST_ENCRYPTED);
    // GSS encryption has no value of its own here: once accepted it is reported as SSL_ON, and
    // ssl() no longer tells the two apart.
    EXPECT_EQ(c.dec().ssl(), SSL_ON);
    EXPECT_EQ(c.request(Startup({{"user", "alice"}}) + Query("SELECT 1")), tcp::DecoderStop);
    EXPECT_EQ(c.response(AuthOk() + selectOneResponse()), tcp::DecoderDone);
    EXPECT_TRUE(c.events().empty());
    // The start-up sent after the accepted request must not be taken over, even though it is
    // readable, so the user stays unknown.
    EXPECT_EQ(c.dec().user(), "unknown_user");
    c.dec().OnReset();
    EXPECT_EQ(c.dec().state(), ST_ENCRYPTED);
  }
}

TEST(Gss, RefusedGoesOnInClearText) {
  {
    SCOPED_TRACE("start-up");
    Conn c;
    c.request(GSSENCRequest());
    EXPECT_EQ(c.response("N"), tcp::DecoderDone);
    EXPECT_EQ(c.dec().ssl(), SSL_OFF);
    // The login after a refusal must fill the session as on a plain connection. The last argument
    // is the backend PID, which comes back as ConnectionId "777".
    c.login("carol", "db1", "gss-n", 777);
    c.request(Query("SELECT 1"));
    c.response(selectOneResponse());
    auto evts = c.events();
    ASSERT_EQ(evts.size(), 1u);
    EXPECT_EQ(evts[0]->User(), "carol");
    EXPECT_EQ(evts[0]->Database(), "db1");
    EXPECT_EQ(evts[0]->ApplicationName(), "gss-n");
    EXPECT_EQ(evts[0]->ConnectionId(), "777");
  }
  for (const char* ssl : {"N", "S"}) {
    SCOPED_TRACE(std::string("then SSLRequest answered ") + ssl);
    Conn c;
    c.request(GSSENCRequest());
    c.response("N");
    // A client may try SSL after GSS was refused. The refusal must leave the decoder ready for a
    // second negotiation, whose answer alone decides between clear text and ST_ENCRYPTED.
    c.request(SSLRequest());
    EXPECT_EQ(c.dec().ssl(), SSL_REQUESTED);
    EXPECT_EQ(c.response(ssl), *ssl == 'S' ? tcp::DecoderStop : tcp::DecoderDone);
    EXPECT_EQ(c.dec().state(), *ssl == 'S' ? ST_ENCRYPTED : ST_RESP_PROCESSED);
  }
}

TEST(Gss, LoneGIsAnAnswerOnlyAfterGssEncRequest) {
  // Otherwise it is the first byte of a message (CopyInResponse) still coming.
  Conn c;
  c.request(Startup({{"user", "u"}}));
  EXPECT_EQ(c.response("G"), tcp::DecoderNeedMore);
  EXPECT_EQ(c.dec().state(), ST_RESP_PROCESSING);
}

TEST(Ssl, LoneTypeByteOnTheRequestSideIsNotAnSslAnswer) {
  Conn c;
  // One byte is shorter than a type byte with its length word, so the decoder has to keep it and
  // wait.
  c.request(Parse("", "SELECT 1").substr(0, 1));
  EXPECT_EQ(c.dec().state(), ST_REQ_PROCESSING);
}

TEST(Startup, Messages) {
  struct Case {
    const char* name;
    std::string bytes;
    PostgreSQLTransactionState state;
    const char* log;
  };
  // Start-up messages have no type byte, hence Msg(0, false). The version holds the major number
  // in the high 16 bits, so 0x30002 is 3.2 and 0x20000 is 131072, or 2.0. Five strings cannot form
  // name and value pairs, and the 11-byte payload lacks the closing zero. Other major versions are
  // logged and passed over without corrupting the stream.
  const Case cases[] = {
      {"odd pieces",
       Msg(0, false).i32(0x30000).cstr("user").cstr("u").cstr("database").cstr("d").cstr("lone").i8(0).str(),
       ST_CORRUPTED, "StartupMessage invalid params: odd"},
      {"11 payload bytes", Msg(0, false).i32(0x30000).raw(std::string("user\0a\0\0", 7)).str(), ST_CORRUPTED,
       "StartupMessage invalid params: len or terminators"},
      {"no user", Msg(0, false).i32(0x30000).cstr("database").cstr("d").i8(0).str(), ST_CORRUPTED,
       "REQ StartupMessage invalid params: no user"},
      {"protocol 3.2 without user", Msg(0, false).i32(0x30002).cstr("database").cstr("d").i8(0).str(), ST_CORRUPTED,
       "REQ StartupMessage invalid params: no user"},
      {"cancel", Msg(0, false).i32(80877102).i32(777).i32(0x5EC12E7).str(), ST_REQ_PROCESSED, "CANCEL"},
      {"cancel with a 32-byte key", CancelRequest(777, 32), ST_REQ_PROCESSED, "CANCEL REQUEST for PID=777"},
      {"cancel with a 256-byte key", CancelRequest(777, 256), ST_REQ_PROCESSED, "CANCEL REQUEST for PID=777"},
      {"cancel with a 3-byte key", CancelRequest(777, 3), ST_CORRUPTED, "CancelRequest invalid len"},
      {"cancel with a 257-byte key", CancelRequest(777, 257), ST_CORRUPTED, "CancelRequest invalid len"},
      {"old protocol", Msg(0, false).i32(0x20000).raw("ab").str(), ST_REQ_PROCESSED, "REQ MAGIC 131072 00020000"},
      {"protocol 4.0", Msg(0, false).i32(0x40000).cstr("user").cstr("u").i8(0).str(), ST_REQ_PROCESSED,
       "REQ MAGIC 262144 00040000"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case captures its own log, so a line written by an earlier case cannot satisfy this
    // one.
    LogCapture logs(log::DEBUG);
    Conn c;
    c.request(tc.bytes);
    EXPECT_EQ(c.dec().state(), tc.state);
    EXPECT_TRUE(logs.contains(tc.log));
  }
}

TEST(Startup, CancelKeyAndPasswordNeverLogged) {
  LogCapture logs(log::DEBUG);
  Conn c;
  c.request(Msg(0, false).i32(80877102).i32(777).i32(0x5EC12E7).str());
  // Clearing makes the start-up below the first message of a new connection instead of a
  // continuation of the cancel request.
  c.dec().OnClear();
  c.request(Startup({{"user", "bob"}, {"database", "x"}}));
  c.response(Be('R').i32(3).str());
  c.request(Fe('p').cstr("hunter2-secret").str());
  c.response(AuthOk() + Ready());
  EXPECT_EQ(c.dec().user(), "bob");
  for (auto& l : logs.lines()) {
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    EXPECT_EQ(l.find("98767591"), std::string::npos) << l;  // 0x5EC12E7
  }
  // This shows that the password message was decoded and logged, so the search above did not pass
  // merely because the message went unnoticed.
  EXPECT_TRUE(logs.contains("REQ PSWD"));
}

TEST(Startup, LoginCarriesSessionIntoEvents) {
  Conn c;
  c.request(SSLRequest());
  c.response("N");
  c.request(Startup({{"user", "md5user"}, {"database", "benchdb"}, {"application_name", "pgbench"}}));
  EXPECT_EQ(c.dec().user(), "unknown_user");  // not before the server said yes
  c.response(Be('R').i32(5).raw("salt").str());
  // Until AuthenticationOk the login is an ordinary pending entry at the front of the queue, and
  // the server's request for a password only fills in its method.
  EXPECT_EQ(std::get<PendingStartupMessage>(c.dec().pending().front().params).authMethod, "MD5");
  c.request(Fe('p').cstr("md5abcdef").str());
  // The server reports another application_name here, yet the event must keep "pgbench" from the
  // start-up message.
  c.response(AuthOk() + Be('S').cstr("application_name").cstr("other").str() +
             Be('S').cstr("server_version").cstr("15.18 (Debian 15.18-0+deb12u1)").str() +
             Be('K').i32(31337).i32(1).str() + Ready());
  EXPECT_EQ(c.dec().serverVersion(), 15000u);  // minor versions above 9 do not fit
  c.request(Query("SELECT 1"));
  c.response(selectOneResponse());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->User(), "md5user");
  EXPECT_EQ(evts[0]->Database(), "benchdb");
  EXPECT_EQ(evts[0]->ApplicationName(), "pgbench");
  EXPECT_EQ(evts[0]->ConnectionId(), "31337");
  EXPECT_EQ(evts[0]->Origin(), "127.0.0.1:40000");
}

// A client asking for protocol 3.2 with a protocol option: a 3.0 server
// answers NegotiateProtocolVersion, a newer one sends a longer cancel key.
std::string protocol32Login() {
  return Startup({{"user", "alice"}, {"database", "shop"}, {"application_name", "app32"}, {"_pq_.opt", "on"}},
                 0x30002);
}
std::string protocol32Answer(std::size_t keyLen) {
  // The negotiation message goes before AuthenticationOk and holds the offered version, the number
  // of refused options and their names. BackendKey adds a key of keyLen bytes to the PID.
  return Be('v').i32(0x30000).i32(1).cstr("_pq_.opt").str() + AuthOk() +
         Be('S').cstr("server_version").cstr("15.4").str() + BackendKey(31337, keyLen) + Ready();
}

TEST(Startup, Protocol32SessionAtEverySplitPoint) {
  const std::string rsp = protocol32Answer(32);
  // The cuts fall inside the negotiation message, the version text and the long key as well, and a
  // key taken for 4 bytes would put the framing out of step for ReadyForQuery.
  for (std::size_t cut = 1; cut < rsp.size(); ++cut) {
    SCOPED_TRACE(::testing::Message() << "response cut at " << cut);
    Conn c;
    c.request(protocol32Login());
    EXPECT_EQ(c.dec().protocolMinor(), 2u);
    c.response(rsp.substr(0, cut));
    c.response(rsp.substr(cut));
    ASSERT_EQ(c.dec().state(), ST_RESP_PROCESSED);
    c.request(Query("SELECT 1"));
    c.response(selectOneResponse());
    auto evts = c.events();
    ASSERT_EQ(evts.size(), 1u);
    EXPECT_EQ(evts[0]->User(), "alice");
    EXPECT_EQ(evts[0]->Database(), "shop");
    EXPECT_EQ(evts[0]->ApplicationName(), "app32");
    EXPECT_EQ(evts[0]->ConnectionId(), "31337");
    EXPECT_EQ(evts[0]->AffectedRows(), 1u);
  }
}

TEST(Startup, Protocol32IsLoggedAndItsKeyIsNot) {
  LogCapture logs(log::DEBUG);
  Conn c;
  c.request(protocol32Login());
  c.response(protocol32Answer(32));
  c.request(CancelRequest(31337, 32));
  EXPECT_TRUE(logs.contains("REQ AUTH REQUEST user=alice db=shop protocol=3.2"));
  EXPECT_TRUE(logs.contains("RSP NegotiateProtocolVersion server offers protocol=3.0 unrecognised options=[_pq_.opt]"));
  EXPECT_TRUE(logs.contains("BackendKeyData PID=31337"));
  EXPECT_TRUE(logs.contains("REQ CANCEL REQUEST for PID=31337"));
  for (const auto& l : logs.lines()) {
    // The character ^ is byte 0x5E, so the two searches look for a run of that byte both as plain
    // text and as hex digits.
    EXPECT_EQ(l.find("^^^^"), std::string::npos) << l;
    EXPECT_EQ(l.find("5e5e"), std::string::npos) << l;
  }
  // A 3.0 start-up logs as it always did; clearing forgets the minor version.
  c.dec().OnClear();
  EXPECT_EQ(c.dec().protocolMinor(), 0u);
  // Without this the 3.2 line logged earlier would still be there, and the last check for
  // "protocol=3." would fail.
  logs.clear();
  c.login();
  bool plain = false;
  for (std::string l : logs.lines()) {
    while (!l.empty() && l.back() == '\n') l.pop_back();
    // The line has to end right after the database name, which proves that no protocol suffix
    // follows. Line ends are stripped first, or ends_with could not match.
    plain = plain || l.ends_with("} REQ AUTH REQUEST user=alice db=shop");
  }
  EXPECT_TRUE(plain);
  EXPECT_FALSE(logs.contains("protocol=3."));
}

TEST(Startup, BackendKeyDataLengths) {
  // The payload is a 4-byte PID and the key, so keys of 4 to 256 bytes give the 8..260 of the log
  // message. A key of 3 makes 7 and one of 257 makes 261, both just outside.
  const std::pair<std::size_t, bool> cases[] = {{4, true}, {32, true}, {256, true}, {3, false}, {257, false}};
  for (auto [keyLen, ok] : cases) {
    SCOPED_TRACE(::testing::Message() << "key of " << keyLen << " bytes");
    LogCapture logs(log::DEBUG);
    Conn c;
    c.request(Startup({{"user", "u"}}));
    c.response(AuthOk() + BackendKey(4242, keyLen) + Ready());
    if (ok) {
      EXPECT_EQ(c.dec().state(), ST_RESP_PROCESSED);
      EXPECT_EQ(c.dec().connectionId(), 4242u);
    } else {
      EXPECT_EQ(c.dec().state(), ST_CORRUPTED);
      // The length is checked before the PID is taken over, so a rejected message leaves the
      // connection id at 0.
      EXPECT_EQ(c.dec().connectionId(), 0u);
      EXPECT_TRUE(logs.contains(bf::format("invalid payload len for [BMSG_BackendKeyData], expected 8..260 and is %d",
                                           static_cast<int>(4 + keyLen))));
    }
  }
}

TEST(Startup, NegotiateProtocolVersionLayout) {
  struct Case {
    const char* name;
    std::string msg;
    PostgreSQLTransactionState state;
    const char* log;
  };
  // The version may be complete or a bare minor number: 0x30000 is logged as 3.0 and 1 as 3.1. The
  // 0 in "8..0" is no real upper limit, as the row with two options passes with 8 + 7 + 7 = 22
  // bytes. The count must be matched by that many terminated names.
  const Case cases[] = {
      {"no options", Be('v').i32(0x30000).i32(0).str(), ST_RESP_PROCESSED,
       "server offers protocol=3.0 unrecognised options=[]"},
      {"minor version alone, two options", Be('v').i32(1).i32(2).cstr("_pq_.a").cstr("_pq_.b").str(),
       ST_RESP_PROCESSED, "server offers protocol=3.1 unrecognised options=[_pq_.a _pq_.b]"},
      {"too short", Be('v').i32(0x30000).str(), ST_CORRUPTED,
       "invalid payload len for [BMSG_NegotiateProtocolVersion], expected 8..0 and is 4"},
      {"count beyond the payload", Be('v').i32(0x30000).i32(0xFFFFFFFF).cstr("_pq_.a").str(), ST_CORRUPTED,
       "NegotiateProtocolVersion invalid options"},
      {"name without terminator", Be('v').i32(0x30000).i32(2).cstr("_pq_.a").raw("_pq_.b").str(), ST_CORRUPTED,
       "NegotiateProtocolVersion invalid options"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs(log::DEBUG);
    Conn c;
    c.request(Startup({{"user", "u"}}, 0x30002));
    // AuthenticationOk follows in the same buffer, so it is read correctly only if the negotiation
    // message was consumed to its exact end.
    c.response(tc.msg + AuthOk());
    EXPECT_EQ(c.dec().state(), tc.state);
    EXPECT_TRUE(logs.contains(tc.log));
    // Nothing else changes: the start-up goes on to its success.
    if (tc.state != ST_CORRUPTED) {
      EXPECT_EQ(c.dec().user(), "u");
    }
  }
}

TEST(Startup, RejectedLoginKeepsUnknownUser) {
  Conn c;
  c.request(Startup({{"user", "scramuser"}, {"database", "corpus"}}));
  c.response(Be('R').i32(10).cstr("SCRAM-SHA-256").i8(0).str());
  EXPECT_EQ(std::get<PendingStartupMessage>(c.dec().pending().front().params).authMethod, "?");
  c.request(Fe('p').raw("SCRAM-SHA-256").i8(0).i32(4).raw("n,,x").str());
  c.response(Be('R').i32(11).raw("r=abc").str());
  c.request(Fe('p').raw("c=biws,r=abc,p=zzz").str());
  // The error removes the pending start-up without an event. The names it held are dropped with
  // it, because they become the session's at AuthenticationOk, and a refused login is not a
  // corrupt stream.
  c.response(Error("28P01", "FATAL", "password authentication failed"));
  EXPECT_EQ(c.dec().pendingCount(), 0u);
  EXPECT_EQ(c.dec().user(), "unknown_user");
  EXPECT_NE(c.dec().state(), ST_CORRUPTED);
  EXPECT_TRUE(c.events().empty());
}

TEST(Startup, AuthMethods) {
  struct Case {
    std::string first, second, want;
  };
  // A later request replaces the method of an earlier one, so 3 then 6 gives SCM and an unknown 77
  // gives "?". Code 8 merely continues an exchange, so GSSAPI or SSPI from the first message has
  // to stay.
  const Case cases[] = {
      {Be('R').i32(7).str(), Be('R').i32(8).raw("tok").str(), "GSSAPI"},
      {Be('R').i32(9).str(), Be('R').i32(8).raw("tok").str(), "SSPI"},
      {Be('R').i32(5).raw("salt").str(), Be('R').i32(4).raw("ab").str(), "CRYPT"},
      {Be('R').i32(3).str(), Be('R').i32(2).str(), "KERBEROS_V5"},
      {Be('R').i32(3).str(), Be('R').i32(6).str(), "SCM"},
      {Be('R').i32(3).str(), Be('R').i32(77).str(), "?"},
  };
  for (const auto& tc : cases) {
    Conn c;
    c.request(Startup({{"user", "u"}}));
    c.response(tc.first);
    c.response(tc.second);
    EXPECT_EQ(std::get<PendingStartupMessage>(c.dec().pending().front().params).authMethod, tc.want);
  }
}

TEST(Startup, ServerVersions) {
  // The number is major * 1000 + minor * 100 + patch: 9.6.3 gives 9000 + 600 + 3 = 9603. A minor
  // of 12 would spill over into the major (10000 + 1200 = 11200), so 10.12 keeps just 10000. A
  // result of 0 means that no version was taken from the text.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"9.6.3", 9603}, {"10.4", 10400}, {"10.12", 10000}, {"9.6beta2", 9600}, {"12.1 (Debian 12.1-1)", 12101},
      {"11.2.0.1", 0}, {"5.1", 0},      {"15", 0},        {"100.1", 0},
  };
  for (auto [text, want] : cases) {
    SCOPED_TRACE(text);
    Conn c;
    c.request(Startup({{"user", "u"}}));
    c.response(AuthOk() + Be('S').cstr("server_version").cstr(text).str());
    EXPECT_EQ(c.dec().serverVersion(), want);
  }
}

TEST(Startup, MidLoginPickupUsesUnknownUser) {
  Conn c;
  // The capture starts after the start-up message, so AuthenticationOk finds no user or database
  // to take over. The session falls back to the unknown names instead of failing.
  c.request(Fe('p').cstr("pw").str());
  c.response(AuthOk() + Ready());
  EXPECT_EQ(c.dec().user(), "unknown_user");
  EXPECT_EQ(c.dec().database(), "unknown_database");
  EXPECT_EQ(c.dec().ssl(), SSL_OFF);
}

}  // namespace
}  // namespace bf::pgsql
