#pragma once

// Test helpers: a builder of PostgreSQL protocol messages and a small driver that
// hands byte segments to a decoder through the real payload reader, the way the
// sniffer does.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pgsql/decoder.h"
#include "tcp/reader.h"
#include "tcp/stream.h"

namespace bf::pgsql::testing {

/// One message under construction; str() gives its bytes with the length filled in.
class Msg {
public:
  // With typed false the type byte is left out and `type` is ignored, as the start-up, encryption
  // and cancel requests need.
  explicit Msg(char type, bool typed = true) : type_(type), typed_(typed) {}
  Msg& cstr(std::string_view s) {
    body_.append(s);
    body_.push_back('\0');
    return *this;
  }
  // Adds neither length nor terminator; where the protocol wants a length, the caller writes it
  // first, as DataRow does.
  Msg& raw(std::string_view s) {
    body_.append(s);
    return *this;
  }
  Msg& i8(std::uint8_t v) {
    body_.push_back(static_cast<char>(v));
    return *this;
  }
  // Big-endian, as the protocol requires: 5432 (0x1538) goes out as 15 38.
  Msg& i16(std::uint16_t v) {
    body_.push_back(static_cast<char>(v >> 8));
    body_.push_back(static_cast<char>(v));
    return *this;
  }
  Msg& i32(std::uint32_t v) {
    // Shifts of 24, 16, 8 and 0 put the high byte first, so 0x30000 becomes 00 03 00 00. The
    // counter must be signed, since the loop ends when it reaches -8.
    for (int s = 24; s >= 0; s -= 8) body_.push_back(static_cast<char>(v >> s));
    return *this;
  }
  Msg& i64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) body_.push_back(static_cast<char>(v >> s));
    return *this;
  }
  /// Overrides the length word (to build broken messages).
  Msg& lengthWord(std::uint32_t len) {
    // Only the length word changes; the body is still written whole, so the two can disagree. The
    // separate flag lets even 0 be forced.
    forcedLen_ = len;
    forced_ = true;
    return *this;
  }
  std::string str() const {
    std::string out;
    if (typed_) out.push_back(type_);
    // The length counts itself and the body but not the type byte: Sync has 4, and a Query for "a"
    // has 6 (4 plus the letter and its zero byte).
    const std::uint32_t len = forced_ ? forcedLen_ : static_cast<std::uint32_t>(body_.size() + 4);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(len >> s));
    out += body_;
    return out;
  }
  operator std::string() const { return str(); }  // NOLINT

private:
  char type_;
  bool typed_;
  std::string body_;
  bool forced_ = false;
  std::uint32_t forcedLen_ = 0;
};

// Fe and Be build identical bytes and only show which side sends. The same letter can mean
// different things by direction ('C' is Close or CommandComplete), so the bytes must go to the
// matching Conn method.
inline Msg Fe(char type) {
  return Msg(type);
}
inline Msg Be(char type) {
  return Msg(type);
}

/// StartupMessage with name/value pairs, for protocol 3.0 unless told.
inline std::string Startup(std::initializer_list<std::pair<std::string, std::string>> params,
                           std::uint32_t version = 0x30000) {
  Msg m(0, false);
  m.i32(version);
  for (auto& [k, v] : params) m.cstr(k).cstr(v);
  // A lone zero byte, where the next name would start, ends the parameter list.
  m.i8(0);
  return m.str();
}
inline std::string SSLRequest() {
  // The request code stands where a StartupMessage has its version: 1234 in the high half, 5679 in
  // the low.
  return Msg(0, false).i32(80877103).str();
}
inline std::string GSSENCRequest() {
  return Msg(0, false).i32(80877104).str();
}
/// CancelRequest for `pid` with a key of `keyLen` bytes.
inline std::string CancelRequest(std::uint32_t pid, std::size_t keyLen) {
  // The key has no length field of its own and runs to the end of the message: with keyLen 4 the
  // length word is 16.
  return Msg(0, false).i32(80877102).i32(pid).raw(std::string(keyLen, '\x5e')).str();
}
/// BackendKeyData for `pid` with a key of `keyLen` bytes.
inline std::string BackendKey(std::uint32_t pid, std::size_t keyLen) {
  return Be('K').i32(pid).raw(std::string(keyLen, '\x5e')).str();
}

/// Common server answers.
inline std::string AuthOk() {
  return Be('R').i32(0).str();
}
inline std::string Ready(char status = 'I') {
  // The status is 'I' when idle, 'T' inside a transaction and 'E' in a failed one.
  return Be('Z').i8(static_cast<std::uint8_t>(status)).str();
}
inline std::string Complete(std::string_view tag) {
  return Be('C').cstr(tag).str();
}
inline std::string RowDesc(std::initializer_list<std::string> names) {
  Msg m('T');
  m.i16(static_cast<std::uint16_t>(names.size()));
  // Every column is described as int4 (type oid 23, size 4) in text format, with no source table
  // and no type modifier (-1).
  for (auto& n : names) m.cstr(n).i32(0).i16(0).i32(23).i16(4).i32(0xFFFFFFFF).i16(0);
  return m.str();
}
inline std::string DataRow(std::string_view v) {
  // One column only. An empty `v` gives length 0, an empty string and not a NULL.
  return Be('D').i16(1).i32(static_cast<std::uint32_t>(v.size())).raw(v).str();
}
inline std::string Error(std::string_view code, std::string_view severity = "ERROR",
                         std::string_view message = "failed") {
  // Each field is a code byte and a string, and a zero byte ends the list. Severity goes out twice
  // because 'S' may be translated by the server while 'V' never is.
  return Be('E').i8('S').cstr(severity).i8('V').cstr(severity).i8('C').cstr(code).i8('M').cstr(message).i8(0).str();
}
inline std::string Query(std::string_view sql) {
  return Fe('Q').cstr(sql).str();
}
inline std::string Parse(std::string_view name, std::string_view sql, std::vector<std::uint32_t> oids = {}) {
  Msg m('P');
  m.cstr(name).cstr(sql).i16(static_cast<std::uint16_t>(oids.size()));
  for (auto o : oids) m.i32(o);
  return m.str();
}
/// Bind with text or binary values (nullopt = NULL) and one format code per value.
struct Param {
  std::optional<std::string> value;
  bool binary = false;
};
inline std::string Bind(std::string_view portal, std::string_view stmt, std::vector<Param> params) {
  Msg m('B');
  m.cstr(portal).cstr(stmt).i16(static_cast<std::uint16_t>(params.size()));
  for (auto& p : params) m.i16(p.binary ? 1 : 0);
  m.i16(static_cast<std::uint16_t>(params.size()));
  for (auto& p : params) {
    if (!p.value) {
      // Length -1 marks NULL and no value bytes follow; an empty string would send length 0.
      m.i32(0xFFFFFFFF);
    } else {
      m.i32(static_cast<std::uint32_t>(p.value->size())).raw(*p.value);
    }
  }
  // No result format codes, which means text for all result columns.
  m.i16(0);
  return m.str();
}
// A limit of 0 fetches all rows; with a positive one the server may stop early and answer with
// PortalSuspended.
inline std::string Execute(std::string_view portal, std::uint32_t limit = 0) {
  return Fe('E').cstr(portal).i32(limit).str();
}
inline std::string Sync() {
  return Fe('S').str();
}
inline std::string Describe(char kind, std::string_view name) {
  // `kind` is 'S' for a prepared statement or 'P' for a portal, here and in Close.
  return Fe('D').i8(static_cast<std::uint8_t>(kind)).cstr(name).str();
}
inline std::string Close(char kind, std::string_view name) {
  return Fe('C').i8(static_cast<std::uint8_t>(kind)).cstr(name).str();
}
inline std::string ParseComplete() {
  return Be('1').str();
}
inline std::string BindComplete() {
  return Be('2').str();
}
inline std::string Suspended() {
  return Be('s').str();
}

/// Drives one decoder: every push is one segment offered to the decoder like the
/// sniffer does (the buffer kept while the decoder needs more, dropped otherwise).
class Conn {
public:
  explicit Conn(std::size_t queueCapacity = 100000)
      : events_(std::make_unique<query::QueryEventQueue>(queueCapacity)), dec_(events_.get()) {}
  /// A decoder that decrypts TLS with the secrets of `keys`.
  explicit Conn(std::shared_ptr<tls::KeyLog> keys)
      : events_(std::make_unique<query::QueryEventQueue>(100000)), dec_(events_.get(), std::move(keys)) {}
  ~Conn() {
    req_.clear();
    rsp_.clear();
  }

  tcp::DecoderResponse request(std::string_view bytes, std::int64_t tsNs = -1) { return push(req_, true, bytes, tsNs); }
  /// One segment of which only the first `kept` bytes were captured (the
  /// rest is a gap of known length, as in a frame cut by the snapshot length).
  tcp::DecoderResponse requestCut(std::string_view bytes, std::size_t kept) {
    return push(req_, true, bytes.substr(0, kept), -1, static_cast<std::uint32_t>(bytes.size() - kept));
  }
  tcp::DecoderResponse responseCut(std::string_view bytes, std::size_t kept) {
    return push(rsp_, false, bytes.substr(0, kept), -1, static_cast<std::uint32_t>(bytes.size() - kept));
  }
  /// A new request turn, as the sniffer announces it.
  void turn() { dec_.OnReset(); }
  tcp::DecoderResponse response(std::string_view bytes, std::int64_t tsNs = -1) {
    return push(rsp_, false, bytes, tsNs);
  }
  /// Offers `bytes` cut into segments of `chunk` bytes.
  void requestChunks(std::string_view bytes, std::size_t chunk) {
    for (std::size_t i = 0; i < bytes.size(); i += chunk) request(bytes.substr(i, chunk));
  }
  void responseChunks(std::string_view bytes, std::size_t chunk) {
    for (std::size_t i = 0; i < bytes.size(); i += chunk) response(bytes.substr(i, chunk));
  }

  /// Logs in: StartupMessage and AuthenticationOk, ParameterStatus, BackendKeyData, ReadyForQuery.
  void login(std::string_view user = "alice", std::string_view db = "shop", std::string_view app = "app1",
             std::uint32_t pid = 4242) {
    request(
        Startup({{"user", std::string(user)}, {"database", std::string(db)}, {"application_name", std::string(app)}}));
    // All four answers travel in one segment, so the decoder has to walk through several messages
    // in a single call.
    response(AuthOk() + Be('S').cstr("server_version").cstr("15.4").str() + Be('K').i32(pid).i32(12345).str() +
             Ready());
  }

  // Takes what is queued without waiting, so a second call returns only events added since.
  std::vector<std::shared_ptr<query::QueryEvent>> events() {
    std::vector<std::shared_ptr<query::QueryEvent>> out;
    while (auto e = events_->tryRecv()) out.push_back(std::move(*e));
    return out;
  }

  PostgreSQLConnectionState& dec() { return dec_; }

private:
  tcp::DecoderResponse push(tcp::TcpStream& s, bool isReq, std::string_view bytes, std::int64_t tsNs,
                            std::uint32_t missing = 0) {
    auto* p = new capture::TcpPacket();
    p->SrcAddr0 = isReq ? 0x0100007F : 0x0100007F;
    p->Source = isReq ? 40000 : 5432;
    p->Dest = isReq ? 5432 : 40000;
    p->IsRequest = isReq;
    std::uint32_t& seq = isReq ? reqSeq_ : rspSeq_;
    p->Seq = seq;
    p->AckSeq = 7;
    seq += static_cast<std::uint32_t>(bytes.size()) + missing;
    now_ = tsNs >= 0 ? tsNs : now_ + 1000000;  // 1 ms per segment unless given
    p->Timestamp = Time::fromUnixNanos(now_);
    std::vector<std::uint8_t> buf(bytes.begin(), bytes.end());
    p->Payload = std::span<const std::uint8_t>(buf.data(), buf.size());
    p->Save();
    p->Missing = missing;
    s.appendOwned(p);
    tcp::TcpReader reader(s);
    const tcp::DecoderResponse r =
        isReq ? dec_.OnRequest(p->Timestamp, &reader) : dec_.OnResponse(p->Timestamp, &reader);
    if (r != tcp::DecoderNeedMore) s.clear();
    return r;
  }

  // Declared before dec_, which holds a raw pointer to the queue: it is built first and destroyed
  // last.
  std::unique_ptr<query::QueryEventQueue> events_;
  PostgreSQLConnectionState dec_;
  tcp::TcpStream req_;
  tcp::TcpStream rsp_;
  std::uint32_t reqSeq_ = 1000;
  std::uint32_t rspSeq_ = 5000;
  // A fixed start keeps timestamps the same from run to run.
  std::int64_t now_ = 1700000000000000000LL;
};

}  // namespace bf::pgsql::testing
