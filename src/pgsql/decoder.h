#pragma once

// Passive decoder of the PostgreSQL frontend/backend protocol 3 (3.0, and the
// start-up of 3.2): one PostgreSQLConnectionState per TCP connection turns the
// client's and the server's byte streams into query events.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/ring.h"
#include "common/time.h"
#include "digest/digest.h"
#include "log/log.h"
#include "pgsql/prepstmt.h"
#include "query/query_event.h"
#include "pgsql/queryevent.h"
#include "pgsql/transaction_tracker.h"
#include "tcp/handler.h"
#include "tcp/reader.h"
#include "tls/keylog.h"
#include "tls/tunnel.h"

namespace bf::pgsql {

/// Message key: a client message's type byte, a server message's type byte plus
/// 0x100; 0 for the client's start-up packets (no type byte).
using PostgreSQLMsgType = std::uint16_t;

inline constexpr PostgreSQLMsgType kBackend = 0x100;

inline constexpr PostgreSQLMsgType FMSG_MagicStuff = 0;
inline constexpr PostgreSQLMsgType FMSG_PasswordMessage = 'p';
inline constexpr PostgreSQLMsgType FMSG_Terminate = 'X';
inline constexpr PostgreSQLMsgType FMSG_Query = 'Q';
inline constexpr PostgreSQLMsgType FMSG_FunctionCall = 'F';
inline constexpr PostgreSQLMsgType FMSG_CopyData = 'd';
inline constexpr PostgreSQLMsgType FMSG_CopyDone = 'c';
inline constexpr PostgreSQLMsgType FMSG_Flush = 'H';
inline constexpr PostgreSQLMsgType FMSG_Parse = 'P';
inline constexpr PostgreSQLMsgType FMSG_Bind = 'B';
inline constexpr PostgreSQLMsgType FMSG_Execute = 'E';
inline constexpr PostgreSQLMsgType FMSG_Close = 'C';
inline constexpr PostgreSQLMsgType FMSG_Describe = 'D';
inline constexpr PostgreSQLMsgType FMSG_Sync = 'S';
inline constexpr PostgreSQLMsgType BMSG_AuthenticationRequest = kBackend + 'R';
inline constexpr PostgreSQLMsgType BMSG_ParameterStatus = kBackend + 'S';
inline constexpr PostgreSQLMsgType BMSG_BackendKeyData = kBackend + 'K';
inline constexpr PostgreSQLMsgType BMSG_NegotiateProtocolVersion = kBackend + 'v';
inline constexpr PostgreSQLMsgType BMSG_ErrorResponse = kBackend + 'E';
inline constexpr PostgreSQLMsgType BMSG_NoticeResponse = kBackend + 'N';
inline constexpr PostgreSQLMsgType BMSG_ReadyForQuery = kBackend + 'Z';
inline constexpr PostgreSQLMsgType BMSG_RowDescription = kBackend + 'T';
inline constexpr PostgreSQLMsgType BMSG_DataRow = kBackend + 'D';
inline constexpr PostgreSQLMsgType BMSG_EmptyQueryResponse = kBackend + 'I';
inline constexpr PostgreSQLMsgType BMSG_CommandComplete = kBackend + 'C';
inline constexpr PostgreSQLMsgType BMSG_NotificationResponse = kBackend + 'A';
inline constexpr PostgreSQLMsgType BMSG_FunctionCallResponse = kBackend + 'V';
inline constexpr PostgreSQLMsgType BMSG_CopyOutResponse = kBackend + 'H';
inline constexpr PostgreSQLMsgType BMSG_CopyInResponse = kBackend + 'G';
inline constexpr PostgreSQLMsgType BMSG_CopyData = kBackend + 'd';
inline constexpr PostgreSQLMsgType BMSG_CopyDone = kBackend + 'c';
inline constexpr PostgreSQLMsgType BMSG_ParseComplete = kBackend + '1';
inline constexpr PostgreSQLMsgType BMSG_BindComplete = kBackend + '2';
inline constexpr PostgreSQLMsgType BMSG_CloseComplete = kBackend + '3';
inline constexpr PostgreSQLMsgType BMSG_NoData = kBackend + 'n';
inline constexpr PostgreSQLMsgType BMSG_ParameterDescription = kBackend + 't';
inline constexpr PostgreSQLMsgType BMSG_PortalSuspended = kBackend + 's';

/// Largest message payload accepted (24 MiB minus the length word).
inline constexpr std::uint32_t MAX_MESSAGE_PAYLOAD = 25165819;

/// Decoder state of one connection.
enum PostgreSQLTransactionState : std::uint8_t {
  ST_INIT = 0,             ///< fresh or cleared, nothing decoded yet
  ST_RESET = 1,            ///< origin known, waiting for the next request
  ST_REQ_PROCESSING = 2,   ///< decoding request data (a message may be incomplete)
  ST_REQ_PROCESSED = 3,    ///< all buffered request data decoded
  ST_RESP_PROCESSING = 4,  ///< decoding response data
  ST_RESP_PROCESSED = 5,   ///< all buffered response data decoded
  ST_TERMINATED = 6,       ///< the client sent Terminate
  ST_CORRUPTED = 7,        ///< lost track of the streams; data dropped until a reset
  ST_ENCRYPTED = 8,        ///< SSL; everything dropped until the connection is cleared
};
/// The state's name ("ST_INIT"...); "ST_?" for values out of range.
std::string_view stateName(PostgreSQLTransactionState s);

/// Encryption of the connection: SSL, or GSSAPI encryption, which is negotiated
/// the same way (a request packet answered by one byte).
enum PostgreSQLSSLState : std::uint8_t {
  SSL_UNKNOWN = 0,    ///< nothing seen
  SSL_REQUESTED = 1,  ///< the client sent SSLRequest
  SSL_OFF = 2,        ///< the connection runs in clear text
  SSL_ON = 3,         ///< the server accepted SSL or GSSAPI encryption
  GSS_REQUESTED = 4,  ///< the client sent GSSENCRequest
};

/// The sub-protocol a message implies.
enum ProtocolFlagType : std::uint8_t { PROTO_ANY = 0, PROTO_SIMPLE = 1, PROTO_EXTENDED = 2 };

/// Start-up packet codes. A StartupMessage's code is its protocol version:
/// major version in the high 16 bits, minor in the low 16 (3.0 is 0x30000, 3.2
/// is 0x30002).
inline constexpr std::uint32_t kStartupProtocol3 = 0x30000;
inline constexpr std::uint32_t kSSLRequestCode = 80877103;
inline constexpr std::uint32_t kCancelRequestCode = 80877102;
inline constexpr std::uint32_t kGSSENCRequestCode = 80877104;

/// BackendKeyData and CancelRequest carry a secret key of 4 bytes in protocol
/// 3.0 and of up to 256 bytes from protocol 3.2 on.
inline constexpr std::int32_t kMaxCancelKeyLen = 256;

class PostgreSQLConnectionState;

/// Error callback of a pending command: (code, severity, message) -> keep pending.
using ErrorCallback = bool (PostgreSQLConnectionState::*)(std::string_view code, std::string_view severity,
                                                          std::string_view message);
/// Completion callback of a pending command, given a CommandComplete tag.
using CompletionCallback = void (PostgreSQLConnectionState::*)(std::string_view tag);

/// Parameters of a pending start-up.
struct PendingStartupMessage {
  std::string user;
  std::string database;
  std::string applicationName;
  std::string authMethod;
};

/// Parameters of a pending statement: the event being built.
struct QueryState {
  // Provided, so that making one in place does not zero it before the
  // members' own initialisers run.
  QueryState() {}

  std::shared_ptr<QueryEvent> evt;
  /// A Parse into the unnamed statement: its prepare event is sent only when
  /// the Parse fails, so it is made from the statement only when something
  /// needs it (see PostgreSQLConnectionState::eventOf).
  PrepStmtRef unnamedParse;
  Time parseTs;
  std::string portalName;
  std::string prepStmtName;
  std::string prepStmtVerb;
  std::uint32_t manualAffectedRows = 0;
};

/// A command waiting for the server's answer.
struct RunningCommand {
  // Provided for the same reason as QueryState's: the pending queue makes one
  // per command.
  RunningCommand() {}

  PostgreSQLMsgType command = 0;
  ErrorCallback errorCallback = nullptr;
  CompletionCallback completionCallback = nullptr;
  std::variant<std::monostate, PendingStartupMessage, QueryState> params;
  /// Identity of the command inside its connection (to tell whether a callback
  /// already removed it).
  std::uint64_t serial = 0;

  QueryState* queryState() { return std::get_if<QueryState>(&params); }
  const QueryState* queryState() const { return std::get_if<QueryState>(&params); }
};

/// The name of a message key as used in logs ("FMSG_Query"); "?" when unknown.
std::string_view msgName(PostgreSQLMsgType key);

/// The PostgreSQL decoder of one TCP connection.
class PostgreSQLConnectionState final : public tcp::TcpConnectionHandler {
public:
  /// Sends events on `events` (the process-wide queue by default). With a
  /// key log, TLS connections whose secrets it holds are decrypted and decoded.
  explicit PostgreSQLConnectionState(query::QueryEventQueue* events = &QueryEvents(),
                                     std::shared_ptr<tls::KeyLog> keyLog = nullptr);
  ~PostgreSQLConnectionState() override;

  void OnClear() override;
  void OnConninfo(const tcp::MetricAgentData& data) override;
  tcp::DecoderResponse OnRequest(Time ts, tcp::TcpReader* reader) override;
  void OnReset() override;
  tcp::DecoderResponse OnResponse(Time ts, tcp::TcpReader* reader) override;
  void OnServerGone() override;

  /// A factory for the sniffer: one decoder per connection on `events`.
  static tcp::TcpConnectionHandlerFactory Factory(query::QueryEventQueue* events = &QueryEvents(),
                                                  std::shared_ptr<tls::KeyLog> keyLog = nullptr);

  // Read-only views, for tools and tests.
  PostgreSQLTransactionState state() const { return state_; }
  PostgreSQLSSLState ssl() const { return ssl_; }
  /// Minor version of protocol 3 the client asked for in its StartupMessage.
  std::uint16_t protocolMinor() const { return protocolMinor_; }
  std::uint32_t serverVersion() const { return serverVersion_; }
  std::uint32_t connectionId() const { return connectionId_; }
  const std::string& origin() const { return origin_; }
  const std::string& user() const { return user_; }
  const std::string& database() const { return database_; }
  const std::string& applicationName() const { return applicationName_; }
  std::size_t pendingCount() const { return pending_.size(); }
  const RingQueue<RunningCommand>& pending() const { return pending_; }
  bool onExtendedProtocol() const { return onExtendedProtocol_; }
  const PrepStmtBox& prepStmts() const { return prepStmts_; }
  std::uint64_t resetCount() const { return resetCount_; }
  /// The TLS records being followed, if the connection turned to TLS with a key log.
  const tls::TlsTunnel* tlsTunnel() const { return tls_.get(); }
  const TransactionTracker& transactions() const { return tx_; }

  /// Message framing result. Gap: the next message's header lies in a gap of
  /// the capture (bytes known to be missing), so the framing of the rest of
  /// the run is lost.
  enum class MsgStatus : std::uint8_t { Ok, Eof, BadLength, Gap };
  /// One framed message; `payload` points into the decoder's message buffer and is
  /// valid until the next GetMsg.
  struct Msg {
    std::uint8_t type = 0;
    bool hasPayload = false;
    std::string_view payload;
    std::uint32_t length = 0;  ///< payload length (the payload may be skipped, not copied)
    /// Part of the payload lay in a gap of the capture: `payload` holds the
    /// whole length with the missing bytes as zeros, `captured` the count of
    /// bytes before the first missing one.
    bool cut = false;
    std::uint32_t captured = 0;
  };
  /// The one-byte answer to an encryption request that the next server message
  /// may be: none; SSLRequest's ('S' or 'N' alone, or a TLS record, taken as
  /// 'S'); GSSENCRequest's ('G' or 'N', always the first byte the server sends).
  enum class EncryptionAnswer : std::uint8_t { None, Ssl, Gss };
  /// Reads one message. On any failure the reader is back where it was. With
  /// `skipKeyOffset` set to the direction's key offset, payloads that no handler
  /// reads (DataRow, CopyData) are skipped instead of copied. An encryption
  /// answer comes back as its byte without a payload.
  MsgStatus GetMsg(tcp::TcpReader& reader, EncryptionAnswer answer, Msg& out, int skipKeyOffset = -1);

  /// Handler table entry.
  using Handler = void (PostgreSQLConnectionState::*)(std::string_view payload);
  struct HandlerEntry {
    char type;
    const char* name;
    Handler handler;
    std::int32_t minArgLen;
    std::int32_t maxArgLen;
    ProtocolFlagType opt;
  };

private:
  friend struct HandlerTables;

  // ---- framing (GetMsg) ----
  bool getMsgInPlace(tcp::TcpReader& reader, EncryptionAnswer answer, Msg& out, int skipKeyOffset);
  [[gnu::noinline]] MsgStatus getMsgCopied(tcp::TcpReader& reader, EncryptionAnswer answer, Msg& out,
                                           int skipKeyOffset);

  // ---- TLS ----
  /// The decoder's side of the tunnel: plaintext arrives as the streams would.
  struct TlsPlaintext final : tls::PlaintextDecoder {
    explicit TlsPlaintext(PostgreSQLConnectionState& s) : self(s) {}
    tcp::DecoderResponse plaintextData(bool fromClient, Time ts, tcp::TcpReader* reader) override;
    void plaintextTurn() override;
    PostgreSQLConnectionState& self;
  };
  /// The connection turned to TLS: follow its records when a key log is
  /// given; otherwise (and when it cannot be decrypted) it is encrypted.
  /// Returns the answer for the sniffer.
  tcp::DecoderResponse startTls();
  tcp::DecoderResponse tlsData(bool fromClient, Time ts, tcp::TcpReader* reader);
  /// What a request that begins with a TLS record is: a ClientHello (direct
  /// TLS), or a record of a connection picked up after its handshake.
  enum class TlsStart : std::uint8_t { None, ClientHello, Record };
  static TlsStart tlsRecordAt(tcp::TcpReader& reader);
  tcp::DecoderResponse decodeRequest(Time ts, tcp::TcpReader* reader);
  tcp::DecoderResponse decodeResponse(Time ts, tcp::TcpReader* reader);

  // ---- dispatch and state machine ----
  tcp::DecoderResponse processLoop(tcp::TcpReader& reader, const char* dir, PostgreSQLMsgType keyOffset);
  void resetConnection();
  void clearConnection();
  // ---- gaps of known length (frames cut by the snapshot length) ----
  /// The payload to hand to the handler of a message cut by a gap: a whole
  /// message rebuilt from what was captured, keeping what the handler needs
  /// and dropping what was lost. Null data: the message is skipped.
  std::string_view cutPayload(PostgreSQLMsgType key, const Msg& m);
  /// A gap hid a message boundary: the rest of this turn cannot be framed.
  void loseTurn(const char* dir);
  /// At the turn after a lost one: the statements left pending are sent with
  /// their end unknown.
  void finishLostTurn();
  /// The first pending statement was never answered.
  void markAbandoned();
  /// The statement just queued came from a request cut by a gap.
  void markTextCut();
  /// The statement being answered had its command tag cut by a gap.
  void markRowsUnknown();
  bool setCorrupted(std::string_view payload, std::string_view reason, const char* fn = nullptr);
  bool setCorrupted(std::string_view reason, const char* fn = nullptr) { return setCorrupted({}, reason, fn); }

  // ---- pending queue ----
  /// Ends the simple-protocol command in progress (its error callback learns
  /// whether another statement replaced it) and empties the queue.
  void endSimplePending(bool replaced);
  /// A new command made in place in the queue; the caller fills in its
  /// parameters. pushSimple makes it the only one (the simple protocol runs
  /// one statement at a time); pushExtended queues it behind the others,
  /// ending a simple-protocol command first.
  RunningCommand& pushSimple(PostgreSQLMsgType key, ErrorCallback ecb, CompletionCallback ccb);
  RunningCommand& pushExtended(PostgreSQLMsgType key, ErrorCallback ecb, CompletionCallback ccb);
  /// The new command at the end of the queue, with the next serial.
  RunningCommand& emplacePending(PostgreSQLMsgType key, ErrorCallback ecb, CompletionCallback ccb);
  void removeFirstPending();
  void weCannotBeInExtProtocol_discard();
  void weMustBeInExtProtocol_discard();
  RunningCommand* firstPending() { return pending_.empty() ? nullptr : &pending_.front(); }
  /// "lost sync" corruption naming the expected message(s) and what is pending.
  void lostSync(std::string_view expected, const char* fn);

  // ---- start-up and session (handlers) ----
  void request_MagicStuff(std::string_view payload);
  void request_PasswordMessage(std::string_view payload);
  void request_Terminate(std::string_view payload);
  void response_AuthenticationRequest(std::string_view payload);
  void response_ParameterStatus(std::string_view payload);
  void response_BackendKeyData(std::string_view payload);
  void response_NegotiateProtocolVersion(std::string_view payload);
  bool startup_ErrorCallback(std::string_view code, std::string_view severity, std::string_view message);

  // ---- simple query and shared responses ----
  void request_Query(std::string_view payload);
  void request_FunctionCall(std::string_view payload);
  void request_Ignored(std::string_view payload);
  void response_CommandComplete(std::string_view payload);
  void response_EmptyQueryResponse(std::string_view payload);
  void response_ErrorResponse(std::string_view payload);
  void response_NoticeResponse(std::string_view payload);
  void response_ReadyForQuery(std::string_view payload);
  /// Sends what a ReadyForQuery finishes.
  void readyForQuery();
  void response_RowDescription(std::string_view payload);
  void response_DataRow(std::string_view payload);
  void response_CopyData(std::string_view payload);
  void response_FunctionCallResponse(std::string_view payload);
  void response_NotificationResponse(std::string_view payload);
  bool query_ErrorCallback(std::string_view code, std::string_view severity, std::string_view message);
  void query_SuccessCallback(std::string_view tag);

  // ---- extended query ----
  void request_Parse(std::string_view payload);
  void request_Bind(std::string_view payload);
  void request_Execute(std::string_view payload);
  void request_Close(std::string_view payload);
  void request_Sync(std::string_view payload);
  void response_ParseComplete(std::string_view payload);
  void response_PortalSuspended(std::string_view payload);
  bool execute_ErrorCallback(std::string_view code, std::string_view severity, std::string_view message);
  void execute_SuccessCallback(std::string_view tag);

  // ---- events ----
  std::shared_ptr<QueryEvent> newEvent(std::uint64_t queryId, std::string_view action);
  /// The statement's event, made now for an unnamed Parse; null for none.
  QueryEvent* eventOf(QueryState& qs);
  /// An event of statement `ps`, with its identity, verb, digest and tags.
  std::shared_ptr<QueryEvent> statementEvent(const PrepStmtInfo& ps, std::string_view action);
  /// The prepare event of statement `ps`.
  std::shared_ptr<QueryEvent> prepareEvent(const PrepStmtInfo& ps);
  void addPendingParse(const std::string& name, PrepStmtRef ps);
  void sendEvent(bool useResponseTime);
  void sendOlderEvents(Time t);
  /// At ReadyForQuery in the extended protocol: finishes the commands of the
  /// batch the ReadyForQuery answers (up to its Sync).
  void finishSyncBatch();
  /// A notification is no statement of the connection's transactions.
  void sendQueryEventOneshot(std::shared_ptr<QueryEvent> evt, bool statement = true);
  void publish(std::shared_ptr<QueryEvent> evt, bool statement = true);
  ConnectionIdentity identity() const { return {origin_, user_, database_, applicationName_, identityVersion_}; }
  void addConnIdTag(QueryEvent& evt) const;
  void raiseServerVersion(std::uint32_t v, const char* text);

  // ---- fields ----
  PostgreSQLTransactionState state_ = ST_INIT;
  PostgreSQLSSLState ssl_ = SSL_UNKNOWN;
  std::uint16_t protocolMinor_ = 0;
  std::uint32_t serverVersion_ = 0;
  std::uint32_t connectionId_ = 0;
  tcp::Offset startingOffset_;
  std::uint64_t onRequestCount_ = 0;
  std::uint64_t onResponseCount_ = 0;
  std::uint64_t resetCount_ = 0;
  Time connectionTs_;
  Time resetTs_;
  Time onRequestStartTs_;
  Time onRequestFinishTs_;
  Time onResponseStartTs_;
  Time onResponseFinishTs_;
  std::string origin_;
  std::string user_;
  std::string database_;
  std::string applicationName_;
  /// Bumped wherever user_, database_ or applicationName_ change.
  std::uint64_t identityVersion_ = 0;
  PrepStmtBox prepStmts_;
  /// Where request_Bind builds a portal before the box copies it in.
  PrepStmtPortal bindScratch_;
  RingQueue<RunningCommand> pending_;
  query::QueryEventQueue* events_;
  std::shared_ptr<tls::KeyLog> keyLog_;
  TlsPlaintext tlsPlaintext_{*this};
  std::unique_ptr<tls::TlsTunnel> tls_;
  bool onExtendedProtocol_ = false;
  /// The connection's transactions, from the ReadyForQuery status.
  TransactionTracker tx_;
  /// An ErrorResponse arrived in the current extended-protocol batch.
  bool extBatchFailed_ = false;
  /// A gap hid a message boundary in this turn: its data is dropped until
  /// the next request.
  bool lostTurn_ = false;
  /// The server closed or reset its side: statements it had not begun to
  /// answer when the response stream ends are abandoned requests.
  bool serverGone_ = false;
  /// The connection was cleared while it spoke TLS: records that still come
  /// (a close_notify captured after the other side's FIN) belong to it, not
  /// to a new encrypted connection. A fresh handler for such records learns
  /// it from OnServerGone.
  bool tlsCleared_ = false;
  /// A request message of this turn was cut by a gap: its statements are
  /// flagged.
  bool requestCutInTurn_ = false;
  /// The message being handled was cut by a gap (its payload is rebuilt).
  bool cutMessage_ = false;
  /// Rebuilt payloads of cut messages.
  std::string cutBuf_;

  std::uint64_t nextSerial_ = 1;
  /// Message payload buffer, reused from one message to the next.
  std::vector<char> msgBuf_;
  /// Digest output, reused from one statement to the next.
  digest::DigestResult digest_;

  /// Statements recently parsed into the unnamed statement, by their text, to
  /// be installed again when the same text comes back (see request_Parse).
  struct RecentUnnamed {
    std::string text;
    std::vector<std::int32_t> oids;
    bool keepText = false;
    std::uint64_t digestGen = 0;
    PrepStmtRef info;
  };
  static constexpr std::size_t kRecentUnnamed = 8;
  static constexpr std::size_t kMaxRecentText = 4096;
  std::array<RecentUnnamed, kRecentUnnamed> recentUnnamed_;
  std::size_t recentNext_ = 0;
};

}  // namespace bf::pgsql
