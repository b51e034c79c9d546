#include "tls/record_layer.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>

#include "common/format.h"
#include "log/log.h"

namespace bf::tls {

namespace {

constexpr std::uint8_t kChangeCipherSpec = 20;
constexpr std::uint8_t kAlert = 21;
constexpr std::uint8_t kHandshake = 22;
constexpr std::uint8_t kApplicationData = 23;

constexpr std::uint8_t kClientHello = 1;
constexpr std::uint8_t kServerHello = 2;
constexpr std::uint8_t kFinished = 20;
constexpr std::uint8_t kKeyUpdate = 24;

constexpr std::uint16_t kTls12 = 0x0303;
constexpr std::uint16_t kTls13 = 0x0304;
constexpr std::uint16_t kExtAlpn = 16;
constexpr std::uint16_t kExtSupportedVersions = 43;

// A TLS 1.3 server asks for another ClientHello with a ServerHello carrying this random.
constexpr std::uint8_t kHelloRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                                0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                                0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Records the application keys may fail to open before the first they open:
// the peer's handshake records, when the key log lacks the handshake secrets.
constexpr std::uint32_t kMaxTrialSkips = 16;
// Records in a row the capture may lose with decryption going on after them.
constexpr std::uint64_t kMaxLostRecords = 4;

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
// The sequence number as the 8 big-endian bytes of nonces and AADs.
std::uint64_t bigEndian64(std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
std::uint32_t be24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}

// A bounds-checked reader over a hello message.
struct Cursor {
  std::span<const std::uint8_t> b;
  bool ok = true;
  std::span<const std::uint8_t> take(std::size_t n) {
    if (!ok || b.size() < n) {
      ok = false;
      return {};
    }
    auto r = b.first(n);
    b = b.subspan(n);
    return r;
  }
  std::uint32_t u8() {
    auto s = take(1);
    return ok ? s[0] : 0;
  }
  std::uint32_t u16() {
    auto s = take(2);
    return ok ? be16(s.data()) : 0;
  }
  std::span<const std::uint8_t> vec8() { return take(u8()); }
  std::span<const std::uint8_t> vec16() { return take(u16()); }
};

struct SuiteInfo {
  AeadKind kind;
  const char* digest;  // key schedule or PRF hash
};

// The AEAD suites of TLS 1.2 that PostgreSQL servers negotiate (ECDHE, DHE
// and RSA key exchange alike: the master secret comes from the key log).
bool tls12Suite(std::uint16_t suite, SuiteInfo& out) {
  switch (suite) {
    case 0xC02F:  // ECDHE-RSA-AES128-GCM-SHA256
    case 0xC02B:  // ECDHE-ECDSA-AES128-GCM-SHA256
    case 0x009E:  // DHE-RSA-AES128-GCM-SHA256
    case 0x009C:  // AES128-GCM-SHA256
      out = {AeadKind::Aes128Gcm, "SHA256"};
      return true;
    case 0xC030:  // ECDHE-RSA-AES256-GCM-SHA384
    case 0xC02C:  // ECDHE-ECDSA-AES256-GCM-SHA384
    case 0x009F:  // DHE-RSA-AES256-GCM-SHA384
    case 0x009D:  // AES256-GCM-SHA384
      out = {AeadKind::Aes256Gcm, "SHA384"};
      return true;
    case 0xCCA8:  // ECDHE-RSA-CHACHA20-POLY1305
    case 0xCCA9:  // ECDHE-ECDSA-CHACHA20-POLY1305
    case 0xCCAA:  // DHE-RSA-CHACHA20-POLY1305
      out = {AeadKind::ChaCha20Poly1305, "SHA256"};
      return true;
    default:
      return false;
  }
}

bool tls13Suite(std::uint16_t suite, SuiteInfo& out) {
  switch (suite) {
    case 0x1301:
      out = {AeadKind::Aes128Gcm, "SHA256"};
      return true;
    case 0x1302:
      out = {AeadKind::Aes256Gcm, "SHA384"};
      return true;
    case 0x1303:
      out = {AeadKind::ChaCha20Poly1305, "SHA256"};
      return true;
    default:
      return false;
  }
}

const char* suiteName(std::uint16_t suite) {
  switch (suite) {
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    case 0x002F: return "TLS_RSA_WITH_AES_128_CBC_SHA";
    case 0x0035: return "TLS_RSA_WITH_AES_256_CBC_SHA";
    case 0x003C: return "TLS_RSA_WITH_AES_128_CBC_SHA256";
    case 0x003D: return "TLS_RSA_WITH_AES_256_CBC_SHA256";
    case 0xC009: return "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA";
    case 0xC00A: return "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA";
    case 0xC013: return "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA";
    case 0xC014: return "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA";
    case 0xC023: return "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256";
    case 0xC027: return "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256";
    case 0xC028: return "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384";
    case 0xC09C: return "TLS_RSA_WITH_AES_128_CCM";
    case 0xC09D: return "TLS_RSA_WITH_AES_256_CCM";
    case 0xC0AC: return "TLS_ECDHE_ECDSA_WITH_AES_128_CCM";
    default: return "unknown";
  }
}

// Each suite or version that cannot be opened is named in the log once.
// Suites by number, then versions (0x10000 + version).
std::atomic<std::uint64_t> gNamed[0x20000 / 64];

bool firstTime(std::uint32_t key) {
  key &= 0x1FFFF;
  const std::uint64_t bit = std::uint64_t{1} << (key % 64);
  return (gNamed[key / 64].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

void wipe(std::span<std::uint8_t> s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// Records are opened into a buffer of the thread's, not the connection's: the
// plaintext is handed on before the next record is opened, and many idle
// TLS connections then cost no record-sized buffer each.
std::uint8_t* plainBuffer() {
  thread_local std::vector<std::uint8_t> buf(TlsSession::kMaxFragment);
  return buf.data();
}

}  // namespace

TlsCounters& Counters() {
  static TlsCounters c;
  return c;
}

TlsSession::TlsSession(std::shared_ptr<KeyLog> keys, Limits limits) : keys_(std::move(keys)), limits_(limits) {}

TlsSession::~TlsSession() {
  wipe(client_.secret);
  wipe(server_.secret);
}

void TlsSession::end(std::string reason, std::atomic<std::uint64_t>& counter) {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  endReason_ = std::move(reason);
  counter.fetch_add(1, std::memory_order_relaxed);
  client_.aead.clear();
  server_.aead.clear();
  wipe(client_.secret);
  wipe(server_.secret);
  client_.secret.clear();
  server_.secret.clear();
  held_.clear();
  held_.shrink_to_fit();
  client_.partial = {};
  server_.partial = {};
  client_.hs = {};
  server_.hs = {};
  log::Debugf("TLS session ended: %s", endReason_);
}

void TlsSession::feed(bool fromClient, Time ts, std::span<const std::uint8_t> bytes, PlaintextSink& sink) {
  if (phase_ == Phase::Keys && installKeys()) {
    phase_ = Phase::Open;
    replayHeld(sink);
  }
  Direction& d = fromClient ? client_ : server_;
  while (!bytes.empty() && phase_ != Phase::Ended) {
    if (d.partial.empty() && bytes.size() >= 5) {
      const std::size_t len = be16(bytes.data() + 3);
      if (len > kMaxFragment) {
        end("malformed record", Counters().malformed);
        return;
      }
      if (bytes.size() >= 5 + len) {
        // Most records are application data of an open session: straight to
        // their opener.
        if (bytes[0] == kApplicationData && bytes[1] == 3 && phase_ == Phase::Open && d.encrypted)
          protectedRecord(d, fromClient, ts, bytes.data(), 5 + len, sink);
        else
          record(fromClient, ts, bytes.data(), 5 + len, sink);
        bytes = bytes.subspan(5 + len);
        continue;
      }
    }
    // A record split over segments: gathered here, at most one record's worth.
    std::size_t need = d.partial.size() < 5 ? 5 - d.partial.size() : 0;
    if (need == 0) need = 5 + be16(d.partial.data() + 3) - d.partial.size();
    const std::size_t take = std::min(need, bytes.size());
    d.partial.insert(d.partial.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (d.partial.size() < 5) continue;
    const std::size_t len = be16(d.partial.data() + 3);
    if (len > kMaxFragment) {
      end("malformed record", Counters().malformed);
      return;
    }
    if (d.partial.size() == 5 + len) {
      record(fromClient, ts, d.partial.data(), d.partial.size(), sink);
      if (phase_ != Phase::Ended) d.partial.clear();
    }
  }
}

void TlsSession::record(bool fromClient, Time ts, const std::uint8_t* rec, std::size_t len, PlaintextSink& sink) {
  const std::uint8_t type = rec[0];
  if (type < kChangeCipherSpec || type > kApplicationData || rec[1] != 3) {
    end("malformed record", Counters().malformed);
    return;
  }
  if (phase_ == Phase::Keys) {
    hold(fromClient, ts, rec, len);
    return;
  }
  Direction& d = fromClient ? client_ : server_;
  if (type == kChangeCipherSpec) {
    // TLS 1.2: what follows in this direction is protected. TLS 1.3 sends it
    // only for middleboxes.
    if (version_ == kTls12) {
      d.encrypted = true;
      d.seq = 0;
    }
    return;
  }
  if (d.encrypted) {
    protectedRecord(d, fromClient, ts, rec, len, sink);
    return;
  }
  if (type == kHandshake) {
    handshakePlain(fromClient, std::span<const std::uint8_t>(rec + 5, len - 5));
    return;
  }
  if (type == kAlert) return;
  // Application data before any hello: the connection was picked up after
  // its handshake, whose randoms name the keys.
  end("no handshake seen", Counters().noKeys);
}

void TlsSession::handshakePlain(bool fromClient, std::span<const std::uint8_t> b) {
  Direction& d = fromClient ? client_ : server_;
  while (!b.empty() && phase_ != Phase::Ended) {
    if (d.hsSkip > 0) {
      const std::size_t k = std::min<std::size_t>(d.hsSkip, b.size());
      d.hsSkip -= static_cast<std::uint32_t>(k);
      b = b.subspan(k);
      continue;
    }
    if (d.hs.size() < 4) {
      const std::size_t k = std::min<std::size_t>(4 - d.hs.size(), b.size());
      d.hs.insert(d.hs.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(k));
      b = b.subspan(k);
      if (d.hs.size() < 4) return;
      const std::uint8_t type = d.hs[0];
      const std::uint32_t msgLen = be24(d.hs.data() + 1);
      const bool wanted = fromClient ? (type == kClientHello && !haveClientHello_) : (type == kServerHello && version_ == 0);
      if (!wanted) {
        d.hs.clear();
        d.hsSkip = msgLen;
        continue;
      }
      if (msgLen > 65536) {
        end("malformed hello", Counters().malformed);
        return;
      }
    }
    const std::size_t want = 4 + be24(d.hs.data() + 1) - d.hs.size();
    const std::size_t k = std::min(want, b.size());
    d.hs.insert(d.hs.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(k));
    b = b.subspan(k);
    if (d.hs.size() == 4 + be24(d.hs.data() + 1)) {
      helloMessage(fromClient, std::span<const std::uint8_t>(d.hs.data() + 4, d.hs.size() - 4));
      d.hs.clear();
    }
  }
}

void TlsSession::helloMessage(bool fromClient, std::span<const std::uint8_t> body) {
  if (fromClient)
    clientHello(body);
  else
    serverHello(body);
}

void TlsSession::clientHello(std::span<const std::uint8_t> body) {
  Cursor c{body};
  c.u16();  // legacy version
  auto random = c.take(32);
  c.vec8();   // session id
  c.vec16();  // cipher suites
  c.vec8();   // compression methods
  if (!c.ok) {
    end("malformed hello", Counters().malformed);
    return;
  }
  std::memcpy(clientRandom_.data(), random.data(), 32);
  if (!c.b.empty()) {
    Cursor ext{c.vec16()};
    while (ext.ok && !ext.b.empty()) {
      const std::uint32_t type = ext.u16();
      Cursor data{ext.vec16()};
      if (ext.ok && type == kExtAlpn) {
        Cursor list{data.vec16()};
        auto first = list.vec8();
        if (list.ok) alpn_.assign(first.begin(), first.end());
      }
    }
    if (!ext.ok) {
      end("malformed hello", Counters().malformed);
      return;
    }
  }
  haveClientHello_ = true;
  Counters().sessions.fetch_add(1, std::memory_order_relaxed);
}

void TlsSession::serverHello(std::span<const std::uint8_t> body) {
  Cursor c{body};
  std::uint16_t version = static_cast<std::uint16_t>(c.u16());
  auto random = c.take(32);
  c.vec8();  // session id
  const std::uint16_t suite = static_cast<std::uint16_t>(c.u16());
  c.u8();  // compression
  if (!c.ok) {
    end("malformed hello", Counters().malformed);
    return;
  }
  if (!c.b.empty()) {
    Cursor ext{c.vec16()};
    while (ext.ok && !ext.b.empty()) {
      const std::uint32_t type = ext.u16();
      Cursor data{ext.vec16()};
      if (ext.ok && type == kExtSupportedVersions) {
        const std::uint32_t v = data.u16();
        if (data.ok) version = static_cast<std::uint16_t>(v);
      }
    }
    if (!ext.ok) {
      end("malformed hello", Counters().malformed);
      return;
    }
  }
  // A retry request: the real ServerHello follows the client's second hello,
  // which keeps the first one's random.
  if (std::memcmp(random.data(), kHelloRetryRandom, 32) == 0) return;
  if (!haveClientHello_) {
    end("no handshake seen", Counters().noKeys);
    return;
  }
  std::memcpy(serverRandom_.data(), random.data(), 32);
  version_ = version;
  suite_ = suite;
  SuiteInfo info{};
  if (version != kTls12 && version != kTls13) {
    if (firstTime(0x10000u | version))
      log::Warnf("TLS version 0x%04x cannot be decrypted: its connections stay encrypted", static_cast<int>(version));
    end(bf::format("unsupported version 0x%04x", static_cast<int>(version)), Counters().unsupported);
    return;
  }
  if (!(version == kTls13 ? tls13Suite(suite, info) : tls12Suite(suite, info))) {
    if (firstTime(suite))
      log::Warnf("TLS cipher suite 0x%04x (%s) cannot be decrypted: its connections stay encrypted",
                 static_cast<int>(suite), suiteName(suite));
    end(bf::format("unsupported suite 0x%04x", static_cast<int>(suite)), Counters().unsupported);
    return;
  }
  kind_ = info.kind;
  md_ = EVP_get_digestbyname(info.digest);
  if (version == kTls13) {
    // Everything after the ServerHello is protected, in both directions.
    client_.encrypted = true;
    server_.encrypted = true;
  }
  phase_ = Phase::Keys;
  if (installKeys()) {
    phase_ = Phase::Open;
  } else if (!keys_ || !keys_->follows()) {
    end("no keys", Counters().noKeys);
  }
}

bool TlsSession::setTls13Keys(Direction& d, std::span<const std::uint8_t> secret) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> iv{};
  const std::size_t keyLen = keyLength(kind_);
  const bool ok = hkdfExpandLabel(md_, secret, "key", std::span<std::uint8_t>(key.data(), keyLen)) &&
                  hkdfExpandLabel(md_, secret, "iv", iv) &&
                  d.aead.setKey(kind_, std::span<const std::uint8_t>(key.data(), keyLen), iv);
  wipe(key);
  wipe(iv);
  d.seq = 0;
  return ok;
}

bool TlsSession::installKeys() {
  if (!keys_ || !md_) return false;
  auto secrets = keys_->take(clientRandom_, version_ == kTls13);
  if (!secrets) return false;
  const std::size_t hashLen = static_cast<std::size_t>(EVP_MD_get_size(md_));
  bool ok = true;
  if (version_ == kTls13) {
    if (secrets->clientTraffic0.size() != hashLen || secrets->serverTraffic0.size() != hashLen) {
      ok = false;
    } else {
      const bool handshake = secrets->clientHandshake.size() == hashLen && secrets->serverHandshake.size() == hashLen;
      client_.secret = std::move(secrets->clientTraffic0);
      server_.secret = std::move(secrets->serverTraffic0);
      for (auto [d, hs] : {std::pair{&client_, &secrets->clientHandshake}, std::pair{&server_, &secrets->serverHandshake}}) {
        if (handshake) {
          ok = ok && setTls13Keys(*d, *hs);
          d->appKeys = false;
        } else {
          ok = ok && setTls13Keys(*d, d->secret);
          d->appKeys = true;
          d->trial = true;
        }
      }
    }
  } else {
    // key_block = PRF(master, "key expansion", server_random + client_random):
    // client key, server key, client IV, server IV (no MAC keys for AEADs).
    const std::size_t keyLen = keyLength(kind_);
    const std::size_t ivLen = kind_ == AeadKind::ChaCha20Poly1305 ? 12 : 4;
    std::array<std::uint8_t, 64> seed{};
    std::memcpy(seed.data(), serverRandom_.data(), 32);
    std::memcpy(seed.data() + 32, clientRandom_.data(), 32);
    std::array<std::uint8_t, 2 * 32 + 2 * 12> block{};
    const std::size_t blockLen = 2 * keyLen + 2 * ivLen;
    ok = secrets->master.size() == 48 &&
         tls12Prf(md_, secrets->master, "key expansion", seed, std::span<std::uint8_t>(block.data(), blockLen));
    if (ok) {
      ok = client_.aead.setKey(kind_, std::span<const std::uint8_t>(block.data(), keyLen),
                               std::span<const std::uint8_t>(block.data() + 2 * keyLen, ivLen)) &&
           server_.aead.setKey(kind_, std::span<const std::uint8_t>(block.data() + keyLen, keyLen),
                               std::span<const std::uint8_t>(block.data() + 2 * keyLen + ivLen, ivLen));
    }
    wipe(block);
  }
  if (!ok) {
    end("keys do not fit the session", Counters().noKeys);
    return false;
  }
  return true;
}

void TlsSession::hold(bool fromClient, Time ts, const std::uint8_t* rec, std::size_t len) {
  if (held_.empty()) heldSince_ = ts;
  if (held_.size() + 13 + len > limits_.holdBytes || ts - heldSince_ > limits_.holdTime) {
    end("no keys", Counters().noKeys);
    return;
  }
  std::uint8_t head[13];
  head[0] = fromClient ? 1 : 0;
  const std::int64_t ns = ts.unixNanos();
  std::memcpy(head + 1, &ns, 8);
  const auto n = static_cast<std::uint32_t>(len);
  std::memcpy(head + 9, &n, 4);
  held_.insert(held_.end(), head, head + 13);
  held_.insert(held_.end(), rec, rec + len);
}

void TlsSession::replayHeld(PlaintextSink& sink) {
  std::vector<std::uint8_t> held;
  held.swap(held_);
  std::size_t i = 0;
  while (i + 13 <= held.size() && phase_ != Phase::Ended) {
    const bool fromClient = held[i] == 1;
    std::int64_t ns = 0;
    std::uint32_t n = 0;
    std::memcpy(&ns, &held[i + 1], 8);
    std::memcpy(&n, &held[i + 9], 4);
    record(fromClient, Time::fromUnixNanos(ns), &held[i + 13], n, sink);
    i += 13 + n;
  }
}

void TlsSession::protectedRecord(Direction& d, bool fromClient, Time ts, const std::uint8_t* rec, std::size_t len,
                                 PlaintextSink& sink) {
  const std::uint8_t* body = rec + 5;
  const std::size_t n = len - 5;
  std::uint8_t type = rec[0];
  std::size_t plainLen = 0;
  std::uint8_t* const plain = plainBuffer();
  const std::uint8_t* plainData = plain;

  // Opens the record as the one of sequence number d.seq; a record that does
  // not open may follow records the capture lost (the sniffer drops a
  // response segment that does not answer the last request): the next few
  // numbers are tried before decryption ends. Authentication holds either way.
  bool lost = false;
  auto openFrom = [&](auto openAt) -> bool {
    if (openAt(d.seq)) return true;
    if (d.trial) return false;
    for (std::uint64_t k = 1; k <= kMaxLostRecords; ++k) {
      if (openAt(d.seq + k)) {
        d.seq += k;
        lost = true;
        return true;
      }
    }
    return false;
  };

  if (version_ == kTls13) {
    if (type != kApplicationData || n < AeadOpener::kTagLength + 1) {
      end("malformed record", Counters().malformed);
      return;
    }
    const bool ok = openFrom([&](std::uint64_t seq) {
      return d.aead.open(seq, std::span<const std::uint8_t>(rec, 5), std::span<const std::uint8_t>(body, n), plain);
    });
    if (!ok) {
      if (d.trial && d.trialSkipped < kMaxTrialSkips) {
        ++d.trialSkipped;  // a handshake record, under keys the log does not hold
        return;
      }
      end("record failed authentication", Counters().authFailures);
      return;
    }
    if (lost) sink.lost(fromClient);
    d.trial = false;
    ++d.seq;
    ++opened_;
    // The inner plaintext: content, its type, zero padding.
    plainLen = n - AeadOpener::kTagLength;
    while (plainLen > 0 && plain[plainLen - 1] == 0) --plainLen;
    if (plainLen == 0) {
      end("malformed record", Counters().malformed);
      return;
    }
    type = plain[--plainLen];
    if (!d.appKeys) {
      if (type == kHandshake) innerHandshake13(d, fromClient, std::span<const std::uint8_t>(plain, plainLen));
      return;
    }
    if (type == kHandshake) {
      // Post-handshake messages: tickets (ignored) and key updates.
      Cursor c{std::span<const std::uint8_t>(plain, plainLen)};
      bool update = false;
      while (c.ok && c.b.size() >= 4) {
        const std::uint32_t t = c.u8();
        auto h = c.take(3);
        if (!c.ok) break;
        c.take(be24(h.data()));
        if (c.ok && t == kKeyUpdate) update = true;
      }
      if (update) {
        const std::size_t hashLen = d.secret.size();
        std::array<std::uint8_t, 48> next{};
        bool ok = hkdfExpandLabel(md_, d.secret, "traffic upd", std::span<std::uint8_t>(next.data(), hashLen));
        if (ok) {
          std::memcpy(d.secret.data(), next.data(), hashLen);
          ok = setTls13Keys(d, d.secret);
        }
        wipe(next);
        if (!ok) end("key update failed", Counters().malformed);
      }
      return;
    }
  } else {
    const std::size_t explicitLen = d.aead.explicitNonceLength();
    if (n < explicitLen + AeadOpener::kTagLength) {
      end("malformed record", Counters().malformed);
      return;
    }
    plainLen = n - explicitLen - AeadOpener::kTagLength;
    std::uint8_t aad[13];
    aad[8] = type;
    aad[9] = rec[1];
    aad[10] = rec[2];
    const bool ok = openFrom([&](std::uint64_t seq) {
      const std::uint64_t seqBe = bigEndian64(seq);
      std::memcpy(aad, &seqBe, 8);
      return d.aead.openTls12(aad, std::span<const std::uint8_t>(body, n), plain);
    });
    if (!ok) {
      end("record failed authentication", Counters().authFailures);
      return;
    }
    if (lost) sink.lost(fromClient);
    ++d.seq;
    ++opened_;
    plainData = plain + explicitLen;
  }
  if (type != kApplicationData || plainLen == 0) return;  // Finished, alerts, renegotiation
  if (!counted_) {
    counted_ = true;
    Counters().decrypted.fetch_add(1, std::memory_order_relaxed);
  }
  sink.plaintext(fromClient, ts, std::span<const std::uint8_t>(plainData, plainLen));
}

void TlsSession::innerHandshake13(Direction& d, bool fromClient, std::span<const std::uint8_t> b) {
  (void)fromClient;
  while (!b.empty()) {
    if (d.hsMsgLeft == 0) {
      const std::size_t k = std::min<std::size_t>(4 - d.hsHeaderLen, b.size());
      std::memcpy(d.hsHeader + d.hsHeaderLen, b.data(), k);
      d.hsHeaderLen = static_cast<std::uint8_t>(d.hsHeaderLen + k);
      b = b.subspan(k);
      if (d.hsHeaderLen < 4) return;
      d.hsMsgLeft = be24(d.hsHeader + 1);
    } else {
      const std::size_t k = std::min<std::size_t>(d.hsMsgLeft, b.size());
      d.hsMsgLeft -= static_cast<std::uint32_t>(k);
      b = b.subspan(k);
    }
    if (d.hsMsgLeft == 0) {
      d.hsHeaderLen = 0;
      if (d.hsHeader[0] == kFinished) {
        // The handshake of this direction is over: application keys from here.
        if (!setTls13Keys(d, d.secret)) end("keys do not fit the session", Counters().noKeys);
        d.appKeys = true;
        return;
      }
    }
  }
}

}  // namespace bf::tls
