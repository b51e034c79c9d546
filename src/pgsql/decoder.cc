#include "pgsql/decoder.h"

#include <array>

#include "common/big_endian.h"
#include "common/format.h"
#include "pgsql/debug.h"

namespace bf::pgsql {

using tcp::DecoderDone;
using tcp::DecoderNeedMore;
using tcp::DecoderResponse;
using tcp::DecoderStop;

// ---------------------------------------------------------------------------
// Handler tables: one per direction, {type byte, name, handler, bounds, sub-protocol}.

struct HandlerTables {
  using S = PostgreSQLConnectionState;
  using E = S::HandlerEntry;

  static constexpr E request[] = {
      {0, "FMSG_MagicStuff", &S::request_MagicStuff, 4, 0, PROTO_SIMPLE},
      {'p', "FMSG_PasswordMessage", &S::request_PasswordMessage, 0, 0, PROTO_SIMPLE},
      {'X', "FMSG_Terminate", &S::request_Terminate, 0, -1, PROTO_SIMPLE},
      {'Q', "FMSG_Query", &S::request_Query, 1, 0, PROTO_SIMPLE},
      {'F', "FMSG_FunctionCall", &S::request_FunctionCall, 10, 0, PROTO_SIMPLE},
      {'d', "FMSG_CopyData", nullptr, 0, 0, PROTO_SIMPLE},
      {'c', "FMSG_CopyDone", &S::request_Ignored, 0, 0, PROTO_SIMPLE},
      {'H', "FMSG_Flush", &S::request_Ignored, 0, -1, PROTO_ANY},
      {'P', "FMSG_Parse", &S::request_Parse, 4, 0, PROTO_EXTENDED},
      {'B', "FMSG_Bind", &S::request_Bind, 8, 0, PROTO_EXTENDED},
      {'E', "FMSG_Execute", &S::request_Execute, 5, 0, PROTO_EXTENDED},
      {'C', "FMSG_Close", &S::request_Close, 2, 0, PROTO_EXTENDED},
      {'D', "FMSG_Describe", nullptr, 2, 0, PROTO_EXTENDED},
      {'S', "FMSG_Sync", &S::request_Sync, 0, -1, PROTO_EXTENDED},
  };

  static constexpr E response[] = {
      {'R', "BMSG_AuthenticationRequest", &S::response_AuthenticationRequest, 4, 0, PROTO_SIMPLE},
      {'S', "BMSG_ParameterStatus", &S::response_ParameterStatus, 2, 0, PROTO_ANY},
      // The process id and a secret key of 4 bytes (protocol 3.0) or up to 256 (3.2).
      {'K', "BMSG_BackendKeyData", &S::response_BackendKeyData, 8, 4 + kMaxCancelKeyLen, PROTO_ANY},
      {'E', "BMSG_ErrorResponse", &S::response_ErrorResponse, 7, 0, PROTO_ANY},
      {'N', "BMSG_NoticeResponse", &S::response_NoticeResponse, 1, 0, PROTO_ANY},
      {'Z', "BMSG_ReadyForQuery", &S::response_ReadyForQuery, 1, 1, PROTO_ANY},
      {'T', "BMSG_RowDescription", &S::response_RowDescription, 2, 0, PROTO_ANY},
      {'D', "BMSG_DataRow", &S::response_DataRow, 0, 0, PROTO_ANY},
      {'I', "BMSG_EmptyQueryResponse", &S::response_EmptyQueryResponse, 0, -1, PROTO_ANY},
      {'C', "BMSG_CommandComplete", &S::response_CommandComplete, 2, 0, PROTO_ANY},
      {'A', "BMSG_NotificationResponse", &S::response_NotificationResponse, 7, 0, PROTO_ANY},
      {'V', "BMSG_FunctionCallResponse", &S::response_FunctionCallResponse, 0, 0, PROTO_SIMPLE},
      {'H', "BMSG_CopyOutResponse", nullptr, 0, 0, PROTO_SIMPLE},
      {'G', "BMSG_CopyInResponse", nullptr, 0, 0, PROTO_SIMPLE},
      {'d', "BMSG_CopyData", &S::response_CopyData, 0, 0, PROTO_SIMPLE},
      {'c', "BMSG_CopyDone", nullptr, 0, -1, PROTO_SIMPLE},
      {'1', "BMSG_ParseComplete", &S::response_ParseComplete, 0, -1, PROTO_EXTENDED},
      {'2', "BMSG_BindComplete", nullptr, 0, -1, PROTO_EXTENDED},
      {'3', "BMSG_CloseComplete", nullptr, 0, -1, PROTO_EXTENDED},
      {'n', "BMSG_NoData", nullptr, 0, -1, PROTO_EXTENDED},
      {'t', "BMSG_ParameterDescription", nullptr, 2, 0, PROTO_EXTENDED},
      {'s', "BMSG_PortalSuspended", &S::response_PortalSuspended, 0, -1, PROTO_EXTENDED},
      {'v', "BMSG_NegotiateProtocolVersion", &S::response_NegotiateProtocolVersion, 8, 0, PROTO_ANY},
  };

  static const E* lookup(PostgreSQLMsgType key);
};

namespace {

// Type byte -> position in a handler table (-1: unknown), so dispatch is one lookup.
template <std::size_t N>
constexpr std::array<std::int8_t, 256> indexOf(const HandlerTables::E (&table)[N]) {
  std::array<std::int8_t, 256> idx{};
  for (auto& v : idx) v = -1;
  for (std::size_t i = 0; i < N; ++i) idx[static_cast<unsigned char>(table[i].type)] = static_cast<std::int8_t>(i);
  return idx;
}
constexpr auto kRequestIndex = indexOf(HandlerTables::request);
constexpr auto kResponseIndex = indexOf(HandlerTables::response);

}  // namespace

const HandlerTables::E* HandlerTables::lookup(PostgreSQLMsgType key) {
  if (key < kBackend) {
    const int i = kRequestIndex[key];
    return i < 0 ? nullptr : &request[i];
  }
  if (key > 0x1FF) return nullptr;
  const int i = kResponseIndex[key - kBackend];
  return i < 0 ? nullptr : &response[i];
}

std::string_view msgName(PostgreSQLMsgType key) {
  const auto* e = HandlerTables::lookup(key);
  return e ? std::string_view(e->name) : std::string_view("?");
}

std::string_view stateName(PostgreSQLTransactionState s) {
  static constexpr std::string_view kNames[] = {"ST_INIT",          "ST_RESET",           "ST_REQ_PROCESSING",
                                                "ST_REQ_PROCESSED", "ST_RESP_PROCESSING", "ST_RESP_PROCESSED",
                                                "ST_TERMINATED",    "ST_CORRUPTED",       "ST_ENCRYPTED"};
  return s < std::size(kNames) ? kNames[s] : std::string_view("ST_?");
}

namespace {

bool isAlnum(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Payloads of these messages are never looked at, so they are skipped instead of copied.
bool payloadUnused(PostgreSQLMsgType key) {
  return key == BMSG_DataRow || key == BMSG_CopyData || key == FMSG_CopyData;
}

std::string hexPrefix(std::string_view p) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < p.size() && i < 16; ++i) {
    out.push_back(kHex[static_cast<unsigned char>(p[i]) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(p[i]) & 0xF]);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

PostgreSQLConnectionState::PostgreSQLConnectionState(query::QueryEventQueue* events,
                                                     std::shared_ptr<tls::KeyLog> keyLog)
    : events_(events), keyLog_(std::move(keyLog)) {
  OnClear();
}

PostgreSQLConnectionState::~PostgreSQLConnectionState() = default;

tcp::TcpConnectionHandlerFactory PostgreSQLConnectionState::Factory(query::QueryEventQueue* events,
                                                                    std::shared_ptr<tls::KeyLog> keyLog) {
  return [events, keyLog]() -> tcp::TcpConnectionHandlerPtr {
    return std::make_unique<PostgreSQLConnectionState>(events, keyLog);
  };
}

void PostgreSQLConnectionState::OnClear() {
  PG_DEBUG("OnClear state %d %s", static_cast<int>(state_), stateName(state_));
  const bool wasTls = ssl_ == SSL_ON;
  // The connection's secrets and plaintext go with it.
  tls_.reset();
  clearConnection();
  // A second clear (the other side's close) keeps the mark.
  if (wasTls) tlsCleared_ = true;
}

void PostgreSQLConnectionState::OnReset() {
  PG_DEBUG("OnReset state %d %s", static_cast<int>(state_), stateName(state_));
  if (tls_) tls_->dropUnread();
  resetConnection();
}

void PostgreSQLConnectionState::OnConninfo(const tcp::MetricAgentData&) {}

void PostgreSQLConnectionState::OnServerGone() {
  PG_DEBUG("server closed its side, state %d %s", static_cast<int>(state_), stateName(state_));
  serverGone_ = true;
}

void PostgreSQLConnectionState::resetConnection() {
  if (lostTurn_) finishLostTurn();
  requestCutInTurn_ = false;
  startingOffset_.Reset();
  onRequestCount_ = 0;
  onResponseCount_ = 0;
  ++resetCount_;
  // Placeholders until the next packet's time; reset happens at every turn of
  // the conversation, so the cheap clock.
  const Time now = Time::coarseNow();
  resetTs_ = now;
  onRequestStartTs_ = now;
  onRequestFinishTs_ = now;
  onResponseStartTs_ = now;
  onResponseFinishTs_ = now;
  if (state_ != ST_ENCRYPTED) state_ = origin_.empty() ? ST_INIT : ST_RESET;
}

void PostgreSQLConnectionState::clearConnection() {
  if (lostTurn_) finishLostTurn();
  endSimplePending(false);
  if (tx_.enabled()) tx_.onClose(identity());
  user_ = "unknown_user";
  database_ = "unknown_database";
  applicationName_.clear();
  ++identityVersion_;
  origin_.clear();
  connectionId_ = 0;
  protocolMinor_ = 0;
  connectionTs_ = Time();
  serverGone_ = false;
  prepStmts_.dropAll();
  for (auto& r : recentUnnamed_) r = RecentUnnamed{};
  // Inside a TLS tunnel (a Terminate) the records keep coming until the close.
  ssl_ = tls_ ? SSL_ON : SSL_UNKNOWN;
  state_ = ST_INIT;
  resetConnection();
}

bool PostgreSQLConnectionState::setCorrupted(std::string_view payload, std::string_view reason, const char* fn) {
  state_ = ST_CORRUPTED;
  onExtendedProtocol_ = false;
  pending_.clear();
  CountDecodeError();
  if (log::detail::enabled(log::DEBUG)) {
    const std::string pyld = bf::format("pyld=[%d][%s]", static_cast<int>(payload.size()), hexPrefix(payload));
    if (fn)
      PG_DEBUG("FN=%s ERR=%s %s", fn, reason, pyld);
    else
      PG_DEBUG("ERR=%s %s", reason, pyld);
  }
  return false;
}

void PostgreSQLConnectionState::lostSync(std::string_view expected, const char* fn) {
  if (pending_.empty())
    setCorrupted(bf::format("lost sync: no pending, expected %s", expected), fn);
  else
    setCorrupted(bf::format("lost sync: expected %s and got %s", expected, msgName(pending_.front().command)), fn);
}

// ---------------------------------------------------------------------------
// Framing

PostgreSQLConnectionState::MsgStatus PostgreSQLConnectionState::GetMsg(tcp::TcpReader& reader,
                                                                       EncryptionAnswer answer, Msg& out,
                                                                       int skipKeyOffset) {
  if (getMsgInPlace(reader, answer, out, skipKeyOffset)) return MsgStatus::Ok;
  return getMsgCopied(reader, answer, out, skipKeyOffset);
}

// Most messages lie wholly inside one segment: their payload is then read in
// place, without walking the run or copying it. Inlined into the dispatch loop;
// false leaves the reader untouched for getMsgCopied.
inline bool PostgreSQLConnectionState::getMsgInPlace(tcp::TcpReader& reader, EncryptionAnswer answer, Msg& out,
                                                     int skipKeyOffset) {
  const std::uint8_t* p = nullptr;
  const std::uint32_t avail = reader.Contiguous(&p);
  if (avail >= 5 && p[0] != 0 &&
      (answer == EncryptionAnswer::None ||
       (answer == EncryptionAnswer::Ssl && p[0] != 'S' && p[0] != 'N' && p[0] != 0x17))) {
    const std::uint32_t total = be32(reinterpret_cast<const char*>(p) + 1);
    if (total >= 4 && total - 4 <= MAX_MESSAGE_PAYLOAD && avail - 5 >= total - 4) {
      const std::uint32_t payloadLen = total - 4;
      out.type = p[0];
      out.hasPayload = true;
      out.length = payloadLen;
      if (skipKeyOffset >= 0 && payloadUnused(static_cast<PostgreSQLMsgType>(p[0] + skipKeyOffset)))
        out.payload = {};
      else
        out.payload = std::string_view(reinterpret_cast<const char*>(p) + 5, payloadLen);
      reader.Skip(5 + payloadLen);
      return true;
    }
  }
  return false;
}

// Messages split over segments (or not whole yet), SSL answers and start-up
// packets.
PostgreSQLConnectionState::MsgStatus PostgreSQLConnectionState::getMsgCopied(tcp::TcpReader& reader,
                                                                             EncryptionAnswer answer, Msg& out,
                                                                             int skipKeyOffset) {
  const tcp::Offset start = reader.position();
  auto first = reader.ReadByte();
  if (!first) return reader.GapAhead() > 0 ? MsgStatus::Gap : MsgStatus::Eof;
  const std::uint8_t type = *first;
  std::uint32_t payloadLen = 0;
  if (type != 0) {
    if (answer == EncryptionAnswer::Ssl && (type == 'S' || type == 'N') && !reader.HasBytes(1)) {
      out = Msg{type, false, {}};
      return MsgStatus::Ok;
    }
    if (answer == EncryptionAnswer::Ssl && type == 0x17) {
      out = Msg{'S', false, {}};
      return MsgStatus::Ok;
    }
    // The server answers GSSENCRequest with this one byte before anything
    // else, and then waits for the client: what may follow in the buffer is
    // encrypted data or the clear-text start-up, never the rest of a message.
    if (answer == EncryptionAnswer::Gss && (type == 'G' || type == 'N')) {
      out = Msg{type, false, {}};
      return MsgStatus::Ok;
    }
    char len[4];
    if (reader.Read(len, 4).eof) {
      const bool hidden = reader.RemainingBytes() >= 4;
      reader.Load(start);
      return hidden ? MsgStatus::Gap : MsgStatus::Eof;
    }
    payloadLen = be32(len) - 4u;
    if (payloadLen > MAX_MESSAGE_PAYLOAD) {
      reader.Load(start);
      return MsgStatus::BadLength;
    }
  } else {
    char len[3];
    if (reader.Read(len, 3).eof) {
      const bool hidden = reader.RemainingBytes() >= 3;
      reader.Load(start);
      return hidden ? MsgStatus::Gap : MsgStatus::Eof;
    }
    const std::uint32_t total = be::Load24(len);
    if (total < 4 || total - 4 > MAX_MESSAGE_PAYLOAD) {
      reader.Load(start);
      return MsgStatus::BadLength;
    }
    payloadLen = total - 4;
  }
  // An incomplete payload costs nothing: no buffer is sized before all of it is here.
  // A payload that has all come but lies partly in a gap of the capture is
  // taken with its missing bytes: its length is known, so framing goes on.
  bool cut = false;
  if (!reader.HasBytes(payloadLen)) {
    if (reader.RemainingBytes() < payloadLen) {
      reader.Load(start);
      return MsgStatus::Eof;
    }
    cut = true;
  }
  out.type = type;
  out.hasPayload = true;
  out.length = payloadLen;
  out.cut = false;
  if (skipKeyOffset >= 0 && payloadUnused(static_cast<PostgreSQLMsgType>(type + skipKeyOffset))) {
    if (payloadLen != 0 && (cut ? reader.SkipAcross(payloadLen) : reader.Seek(payloadLen, 1)).eof) {
      reader.Load(start);
      return MsgStatus::Eof;
    }
    out.payload = {};
    return MsgStatus::Ok;
  }
  msgBuf_.resize(payloadLen);
  if (cut) {
    std::uint32_t firstGap = 0;
    std::uint32_t missed = 0;
    if (reader.ReadAcross(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(msgBuf_.data()), payloadLen),
                          firstGap, missed)
            .eof) {
      reader.Load(start);
      return MsgStatus::Eof;
    }
    out.cut = true;
    out.captured = firstGap;
  } else if (payloadLen != 0 && reader.Read(msgBuf_.data(), payloadLen).eof) {
    reader.Load(start);
    return MsgStatus::Eof;
  }
  out.payload = std::string_view(msgBuf_.data(), payloadLen);
  return MsgStatus::Ok;
}

// ---------------------------------------------------------------------------
// Dispatch

DecoderResponse PostgreSQLConnectionState::processLoop(tcp::TcpReader& reader, const char* dir,
                                                       PostgreSQLMsgType keyOffset) {
  int cnt = 0;
  std::uint32_t rowRun = 0;  // consecutive DataRow/CopyData messages
  const bool debug = log::detail::enabled(log::DEBUG);
  auto endRowRun = [&] {
    if (rowRun > 0 && debug) PG_DEBUG("%s[%d] got %d DataRow/CopyData msg", dir, cnt, static_cast<int>(rowRun));
    rowRun = 0;
  };

  // A gap at a message boundary is looked at too: it hides the next header.
  while (reader.HasBytes(1) || reader.GapAhead() > 0) {
    ++cnt;
    Msg m;
    // The answer to SSLRequest or GSSENCRequest can only come from the server.
    EncryptionAnswer answer = EncryptionAnswer::None;
    if (keyOffset == kBackend && ssl_ != SSL_OFF)
      answer = ssl_ == GSS_REQUESTED ? EncryptionAnswer::Gss
               : ssl_ < SSL_OFF      ? EncryptionAnswer::Ssl
                                     : EncryptionAnswer::None;
    const MsgStatus st =
        getMsgInPlace(reader, answer, m, keyOffset) ? MsgStatus::Ok : getMsgCopied(reader, answer, m, keyOffset);
    if (st == MsgStatus::Eof) {
      startingOffset_ = reader.TrimAndSave();
      if (debug) {
        if (rowRun > 0)
          PG_DEBUG("%s[%d] EOF after %d DataRow/CopyData. Ofs=%v", dir, cnt, static_cast<int>(rowRun), startingOffset_);
        else
          PG_DEBUG("%s[%d] EOF. Ofs=%v", dir, cnt, startingOffset_);
      }
      return DecoderNeedMore;
    }
    if (st == MsgStatus::Gap) {
      endRowRun();
      loseTurn(dir);
      break;
    }
    if (st == MsgStatus::BadLength) {
      PG_DEBUG("%s[%d] ST_CORRUPTED due to err [%s]", dir, cnt, "Invalid length for msgtype");
      state_ = ST_CORRUPTED;
      onExtendedProtocol_ = false;
      pending_.clear();
      CountDecodeError();
      startingOffset_.Reset();
      return DecoderDone;
    }
    if (!m.hasPayload) {
      endRowRun();
      const char* what = answer == EncryptionAnswer::Gss ? "GSSAPI encryption" : "SSL";
      if (m.type == 'S' && keyLog_) {
        PG_DEBUG("%s[%d] %s accepted by the server", dir, cnt, what);
        return startTls();
      }
      if (m.type == 'S' || m.type == 'G') {
        PG_DEBUG("%s[%d] %s accepted by the server", dir, cnt, what);
        ssl_ = SSL_ON;
        state_ = ST_ENCRYPTED;
        startingOffset_.Reset();
        return DecoderStop;
      }
      // Clear text goes on: the start-up, or first an SSLRequest after a
      // refused GSSENCRequest.
      PG_DEBUG("%s[%d] %s refused by the server", dir, cnt, what);
      ssl_ = SSL_OFF;
      continue;
    }
    const PostgreSQLMsgType key = static_cast<PostgreSQLMsgType>(m.type + keyOffset);
    const HandlerEntry* e = HandlerTables::lookup(key);
    if (!e) {
      endRowRun();
      if (isAlnum(m.type))
        PG_DEBUG("%s[%d] : UNHANDLED msgType=%c payloadLen=%d", dir, cnt, static_cast<char>(m.type),
                 static_cast<int>(m.length));
      continue;
    }
    const auto len = static_cast<std::int64_t>(m.length);
    if (len < e->minArgLen || (e->maxArgLen > 0 && len > e->maxArgLen) || (e->maxArgLen < 0 && len > 0)) {
      endRowRun();
      setCorrupted(m.payload,
                   bf::format("invalid payload len for [%s], expected %d..%d and is %d", e->name, e->minArgLen,
                              e->maxArgLen, static_cast<int>(len)),
                   "processLoop");
      startingOffset_.Reset();
      return DecoderDone;
    }
    std::string_view payload = m.payload;
    if (m.cut) {
      if (keyOffset == 0) requestCutInTurn_ = true;
      if (key == BMSG_CommandComplete) markRowsUnknown();
      payload = cutPayload(key, m);
      if (payload.data() == nullptr) {
        endRowRun();
        PG_DEBUG("%s[%d] %s cut by a gap of the capture: skipped", dir, cnt, e->name);
        continue;
      }
    }
    if (e->opt == PROTO_SIMPLE)
      weCannotBeInExtProtocol_discard();
    else if (e->opt == PROTO_EXTENDED)
      weMustBeInExtProtocol_discard();

    const bool isRow = key == BMSG_DataRow || key == BMSG_CopyData || key == FMSG_CopyData;
    if (!isRow) endRowRun();
    if (debug && (!isRow || rowRun == 0)) PG_DEBUG("%s[%d] handling msg [%s]", dir, cnt, e->name);
    if (isRow) ++rowRun;

    if (e->handler) {
      cutMessage_ = m.cut;
      if (debug) {
        const std::size_t before = pending_.size();
        const std::uint64_t beforeFront = before ? pending_.front().serial : 0;
        const std::string beforeName = before ? std::string(msgName(pending_.front().command)) : std::string();
        (this->*(e->handler))(payload);
        const std::size_t after = pending_.size();
        const std::uint64_t afterFront = after ? pending_.front().serial : 0;
        if (before == 0 && after > 0)
          PG_DEBUG("%s[%d] pending changed from nil to [%s] cnt=%d", dir, cnt, msgName(pending_.front().command),
                   static_cast<int>(after));
        else if (before > 0 && after == 0)
          PG_DEBUG("%s[%d] pending changed from [%s] cnt=%d to nil", dir, cnt, beforeName, static_cast<int>(before));
        else if (after > before && beforeFront == afterFront)
          PG_DEBUG("%s[%d] added new pending [%s] cnt=%d", dir, cnt, msgName(pending_.back().command),
                   static_cast<int>(after));
        else if (after < before && after > 0)
          PG_DEBUG("%s[%d] lost %d pendings cnt=%d", dir, cnt, static_cast<int>(before - after),
                   static_cast<int>(after));
        else if (beforeFront != afterFront)
          PG_DEBUG("%s[%d] pending changed from [%s] to [%s]", dir, cnt, beforeName, msgName(pending_.front().command));
      } else {
        (this->*(e->handler))(payload);
      }
      cutMessage_ = false;
      if (m.cut && (key == FMSG_Query || key == FMSG_Parse || key == FMSG_Execute || key == FMSG_FunctionCall))
        markTextCut();

    }
    if (state_ == ST_TERMINATED) {
      clearConnection();
      return DecoderDone;
    }
    if (state_ == ST_CORRUPTED) {
      startingOffset_.Reset();
      return DecoderDone;
    }
  }
  endRowRun();
  PG_DEBUG("%s consumed packets containing %d msg", dir, cnt);
  if (state_ == ST_REQ_PROCESSING)
    state_ = ST_REQ_PROCESSED;
  else if (state_ == ST_RESP_PROCESSING)
    state_ = ST_RESP_PROCESSED;
  startingOffset_.Reset();
  return DecoderDone;
}

tcp::DecoderResponse PostgreSQLConnectionState::OnRequest(Time ts, tcp::TcpReader* reader) {
  if (tls_) return tlsData(true, ts, reader);
  return decodeRequest(ts, reader);
}

tcp::DecoderResponse PostgreSQLConnectionState::OnResponse(Time ts, tcp::TcpReader* reader) {
  if (tls_) return tlsData(false, ts, reader);
  return decodeResponse(ts, reader);
}

tcp::DecoderResponse PostgreSQLConnectionState::decodeRequest(Time ts, tcp::TcpReader* reader) {
  if (!reader) {
    startingOffset_.Reset();
    tx_.observe(ts);
    if (!pending_.empty()) PG_DEBUG("OnRequest EOF pendCnt=%d", static_cast<int>(pending_.size()));
    return DecoderDone;
  }
  if (origin_.empty() && reader->HasBytes(1)) origin_ = reader->GetOrigin();
  if (state_ == ST_INIT) {
    connectionTs_ = ts;
    PG_DEBUG("OnRequest state %d %s", static_cast<int>(state_), stateName(state_));
    state_ = ST_RESET;
  } else {
    PG_DEBUG("OnRequest state %d %s ofs=%v", static_cast<int>(state_), stateName(state_), startingOffset_);
  }
  switch (state_) {
    case ST_RESET:
      // Direct TLS: the client opens with its ClientHello, no SSLRequest. A
      // connection picked up after its handshake is encrypted: its keys are
      // named by the hellos.
      if (ssl_ == SSL_UNKNOWN && !tls_) {
        const TlsStart start = tlsRecordAt(*reader);
        if (start == TlsStart::ClientHello) {
          PG_DEBUG("OnRequest TLS ClientHello without SSLRequest");
          tlsCleared_ = false;
          const tcp::DecoderResponse r = startTls();
          return tls_ ? tlsData(true, ts, reader) : r;
        }
        if (start == TlsStart::Record && (tlsCleared_ || serverGone_)) {
          // The rest of a TLS connection already counted and cleared, or
          // sent after the server had closed: no new encrypted connection.
          PG_DEBUG("OnRequest TLS record after the connection was cleared: skipped");
          startingOffset_.Reset();
          return DecoderDone;
        }
        tlsCleared_ = false;
        if (start == TlsStart::Record) {
          PG_DEBUG("OnRequest TLS record: the connection is encrypted");
          ssl_ = SSL_ON;
          state_ = ST_ENCRYPTED;
          startingOffset_.Reset();
          return tcp::DecoderStop;
        }
      }
      ++onRequestCount_;
      onRequestStartTs_ = ts;
      break;
    case ST_REQ_PROCESSING:
      reader->Load(startingOffset_);
      break;
    case ST_CORRUPTED:
      startingOffset_.Reset();
      return DecoderDone;
    case ST_ENCRYPTED:
      startingOffset_.Reset();
      return DecoderStop;
    default:
      // A new request while a response was incomplete: its resume point is stale.
      startingOffset_.Reset();
      break;
  }
  if (lostTurn_) {
    // More request data of the turn a gap took (the next turn starts with
    // OnReset): it cannot be framed.
    startingOffset_.Reset();
    return DecoderDone;
  }
  // Data handed over without a time (given up after a wait) was captured
  // when its first segment was: the statement's real start.
  if (ts.isZero()) ts = reader->Timestamp();
  state_ = ST_REQ_PROCESSING;
  onRequestFinishTs_ = ts;
  onResponseFinishTs_ = ts;
  return processLoop(*reader, "Request", 0);
}

tcp::DecoderResponse PostgreSQLConnectionState::decodeResponse(Time ts, tcp::TcpReader* reader) {
  PG_DEBUG("OnResponse state %d %s ofs=%v", static_cast<int>(state_), stateName(state_), startingOffset_);
  if (!reader) {
    tx_.observe(ts);
    // A turn a gap took ends here too: its statements, end unknown.
    if (lostTurn_) finishLostTurn();
    onResponseFinishTs_ = Time();
    startingOffset_.Reset();
    if (!pending_.empty()) {
      PG_DEBUG("OnResponse EOF pendCnt=%d", static_cast<int>(pending_.size()));
      // After the server closed or reset, a turn it never began to answer
      // holds requests, not executed statements.
      const bool unanswered = serverGone_ && state_ != ST_RESP_PROCESSING && state_ != ST_RESP_PROCESSED;
      while (!pending_.empty()) {
        const std::size_t before = pending_.size();
        onResponseStartTs_ = Time();
        if (pending_.front().queryState()) {
          PG_DEBUG("calling onTruncate");
          if (unanswered) markAbandoned();
          sendEvent(false);
        } else {
          PG_DEBUG("discarding");
        }
        if (pending_.size() == before) removeFirstPending();
      }
    }
    return DecoderDone;
  }
  switch (state_) {
    case ST_REQ_PROCESSED:
      ++onResponseCount_;
      onResponseStartTs_ = ts;
      [[fallthrough]];
    case ST_RESP_PROCESSING:
    case ST_RESP_PROCESSED:
      if (lostTurn_) {
        startingOffset_.Reset();
        return DecoderDone;
      }
      state_ = ST_RESP_PROCESSING;
      onResponseFinishTs_ = ts;
      reader->Load(startingOffset_);
      return processLoop(*reader, "Response", kBackend);
    default:
      startingOffset_.Reset();
      return DecoderDone;
  }
}

// ---------------------------------------------------------------------------
// Pending queue

void PostgreSQLConnectionState::endSimplePending(bool replaced) {
  extBatchFailed_ = false;
  if (!onExtendedProtocol_ && !pending_.empty() && pending_.front().errorCallback) {
    PG_DEBUG("will call ERR CB from setPending_simple");
    ErrorCallback cb = pending_.front().errorCallback;
    pending_.front().errorCallback = nullptr;
    if (replaced)
      (this->*cb)("", "", "");
    else
      (this->*cb)("", "BFEOFBF", "");
    PG_DEBUG("called ERR CB from setPending_simple");
  }
  onExtendedProtocol_ = false;
  pending_.clear();
}

RunningCommand& PostgreSQLConnectionState::pushSimple(PostgreSQLMsgType key, ErrorCallback ecb,
                                                      CompletionCallback ccb) {
  endSimplePending(true);
  return emplacePending(key, ecb, ccb);
}

RunningCommand& PostgreSQLConnectionState::pushExtended(PostgreSQLMsgType key, ErrorCallback ecb,
                                                        CompletionCallback ccb) {
  if (!pending_.empty() && !onExtendedProtocol_) endSimplePending(false);
  onExtendedProtocol_ = true;
  return emplacePending(key, ecb, ccb);
}

RunningCommand& PostgreSQLConnectionState::emplacePending(PostgreSQLMsgType key, ErrorCallback ecb,
                                                          CompletionCallback ccb) {
  RunningCommand& c = pending_.emplace_back();
  c.command = key;
  c.errorCallback = ecb;
  c.completionCallback = ccb;
  c.serial = nextSerial_++;
  return c;
}

void PostgreSQLConnectionState::removeFirstPending() {
  if (pending_.empty()) return;
  pending_.pop_front();
  if (pending_.empty()) onExtendedProtocol_ = false;
}

void PostgreSQLConnectionState::weCannotBeInExtProtocol_discard() {
  if (!onExtendedProtocol_) return;
  if (!pending_.empty())
    PG_DEBUG("FAILED ASSUMPTION - weCannotBeInExtProtocol_discard [0]=%s", msgName(pending_.front().command));
  pending_.clear();
  onExtendedProtocol_ = false;
}

void PostgreSQLConnectionState::weMustBeInExtProtocol_discard() {
  if (onExtendedProtocol_) return;
  if (!pending_.empty())
    PG_DEBUG("FAILED ASSUMPTION - weMustBeInExtProtocol_discard [0]=%s", msgName(pending_.front().command));
  endSimplePending(false);
  onExtendedProtocol_ = true;
}

}  // namespace bf::pgsql
