// The TLS record layer against real TLS sessions made in memory by OpenSSL:
// every AEAD suite of TLS 1.2 and 1.3, records split and joined across
// segments, key updates, records held until their keys arrive, and the
// failures that must end decryption without delivering anything wrong.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support/temp_dir.h"
#include "tcp/reader.h"
#include "tcp/stream.h"
#include "tls/keylog.h"
#include "tls/tunnel.h"

namespace bf::tls {
namespace {

struct Chunk {
  bool fromClient;
  std::string bytes;
};

// A client and a server talking through memory buffers; every byte either
// sends is kept, in order, as the capture would see it.
class TlsPair {
public:
  TlsPair(int version, const char* suite, bool logHandshakeSecrets = true) : logHandshake_(logHandshakeSecrets) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    sctx_ = SSL_CTX_new(TLS_server_method());
    cctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate(sctx_, cert);
    SSL_CTX_use_PrivateKey(sctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    for (SSL_CTX* ctx : {sctx_, cctx_}) {
      SSL_CTX_set_min_proto_version(ctx, version);
      SSL_CTX_set_max_proto_version(ctx, version);
      if (version == TLS1_3_VERSION)
        SSL_CTX_set_ciphersuites(ctx, suite);
      else
        SSL_CTX_set_cipher_list(ctx, suite);
    }
    SSL_CTX_set_keylog_callback(cctx_, [](const SSL* ssl, const char* line) {
      auto* self = static_cast<TlsPair*>(SSL_get_app_data(ssl));
      const std::string l(line);
      if (!self->logHandshake_ && l.find("HANDSHAKE_TRAFFIC_SECRET") != std::string::npos) return;
      self->keylog += l + "\n";
    });
    c_ = SSL_new(cctx_);
    s_ = SSL_new(sctx_);
    SSL_set_app_data(c_, this);
    SSL_set_bio(c_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_bio(s_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(c_);
    SSL_set_accept_state(s_);
    for (int i = 0; i < 20 && !(SSL_is_init_finished(c_) && SSL_is_init_finished(s_)); ++i) {
      SSL_do_handshake(c_);
      pump();
      SSL_do_handshake(s_);
      pump();
    }
    EXPECT_TRUE(SSL_is_init_finished(c_) && SSL_is_init_finished(s_));
  }
  ~TlsPair() {
    SSL_free(c_);
    SSL_free(s_);
    SSL_CTX_free(cctx_);
    SSL_CTX_free(sctx_);
  }

  // Application data from one side, read by the other.
  void send(bool fromClient, const std::string& data) {
    SSL* w = fromClient ? c_ : s_;
    SSL* r = fromClient ? s_ : c_;
    ASSERT_EQ(SSL_write(w, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    pump();
    std::string got(data.size(), '\0');
    std::size_t n = 0;
    while (n < data.size()) {
      const int k = SSL_read(r, got.data() + n, static_cast<int>(data.size() - n));
      ASSERT_GT(k, 0);
      n += static_cast<std::size_t>(k);
      pump();
    }
    ASSERT_EQ(got, data);
  }
  void keyUpdate(bool fromClient) {
    ASSERT_EQ(SSL_key_update(fromClient ? c_ : s_, SSL_KEY_UPDATE_REQUESTED), 1);
  }

  std::string keylog;
  std::vector<Chunk> wire;

private:
  void pump() {
    for (bool fromClient : {true, false}) {
      SSL* from = fromClient ? c_ : s_;
      SSL* to = fromClient ? s_ : c_;
      char buf[65536];
      int n;
      std::string out;
      while ((n = BIO_read(SSL_get_wbio(from), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
      if (out.empty()) continue;
      wire.push_back({fromClient, out});
      BIO_write(SSL_get_rbio(to), out.data(), static_cast<int>(out.size()));
    }
  }
  bool logHandshake_;
  SSL_CTX* sctx_;
  SSL_CTX* cctx_;
  SSL* c_;
  SSL* s_;
};

// Collects the plaintext the tunnel hands over, per direction.
class Collector final : public PlaintextDecoder {
public:
  tcp::DecoderResponse plaintextData(bool fromClient, Time ts, tcp::TcpReader* r) override {
    if (!r) {
      ++losses;
      return tcp::DecoderDone;
    }
    std::string more(r->RemainingBytes(), '\0');
    EXPECT_TRUE(r->Read(more.data(), more.size()).ok());
    (fromClient ? client : server) += more;
    lastTs = ts;
    return tcp::DecoderDone;
  }
  void plaintextTurn() override { ++turns; }
  std::string client, server;
  Time lastTs;
  int turns = 0;
  int losses = 0;
};

// Feeds the wire bytes to a tunnel as segments of at most `segment` bytes
// (0: one segment per write), each a millisecond after the last.
void feed(TlsTunnel& tunnel, const std::vector<Chunk>& wire, std::size_t segment = 0, std::size_t from = 0,
          std::size_t to = SIZE_MAX) {
  std::int64_t ms = 0;
  for (std::size_t i = from; i < wire.size() && i < to; ++i) {
    const std::string& b = wire[i].bytes;
    const std::size_t step = segment ? segment : b.size();
    for (std::size_t off = 0; off < b.size(); off += step) {
      capture::TcpPacket pkt;
      pkt.Seq = static_cast<std::uint32_t>(off);
      pkt.IsRequest = wire[i].fromClient;
      pkt.Timestamp = Time::fromUnix(1000, ++ms * 1000000);
      pkt.Payload = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()) + off,
                                                  std::min(step, b.size() - off));
      tcp::TcpStream stream;
      stream.insertBorrowed(0, &pkt);
      tcp::TcpReader reader(stream);
      tunnel.feed(wire[i].fromClient, reader);
    }
  }
}

const std::string kRequest = std::string("\0\0\0\x08\x04\xd2\x16\x2f", 8) + "SELECT 1";
const std::string kBig(40000, 'r');  // three records and more

struct SuiteCase {
  int version;
  const char* suite;
};

class EverySuite : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(EverySuite, PlaintextOfBothDirectionsHoweverSegmented) {
  TlsPair pair(GetParam().version, GetParam().suite);
  pair.send(true, kRequest);
  pair.send(false, kBig);
  pair.send(true, "second request");
  for (std::size_t segment : {std::size_t{0}, std::size_t{7}, std::size_t{1460}}) {
    SCOPED_TRACE(segment);
    Collector got;
    TlsTunnel tunnel(KeyLog::FromText(pair.keylog), got);
    feed(tunnel, pair.wire, segment);
    EXPECT_FALSE(tunnel.ended()) << tunnel.session().endReason();
    EXPECT_EQ(got.client, kRequest + "second request");
    EXPECT_EQ(got.server, kBig);
  }
  // Every write of the capture in one segment: several records per segment.
  std::vector<Chunk> joined;
  for (const auto& c : pair.wire) {
    if (joined.empty() || joined.back().fromClient != c.fromClient)
      joined.push_back(c);
    else
      joined.back().bytes += c.bytes;
  }
  Collector got;
  TlsTunnel tunnel(KeyLog::FromText(pair.keylog), got);
  feed(tunnel, joined);
  EXPECT_EQ(got.server, kBig);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, EverySuite,
    ::testing::Values(SuiteCase{TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"},
                      SuiteCase{TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384"},
                      SuiteCase{TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256"},
                      SuiteCase{TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"},
                      SuiteCase{TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384"},
                      SuiteCase{TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305"}));

TEST(TlsSession, KeyUpdatesAndMissingHandshakeSecrets) {
  for (bool handshakeSecrets : {true, false}) {
    SCOPED_TRACE(handshakeSecrets);
    TlsPair pair(TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", handshakeSecrets);
    pair.send(true, "before");
    pair.keyUpdate(true);  // the server answers with its own update
    pair.send(true, "after client update");
    pair.send(false, "server reply");
    pair.keyUpdate(false);
    pair.send(false, "after server update");
    Collector got;
    TlsTunnel tunnel(KeyLog::FromText(pair.keylog), got);
    feed(tunnel, pair.wire);
    EXPECT_FALSE(tunnel.ended()) << tunnel.session().endReason();
    EXPECT_EQ(got.client, "beforeafter client update");
    EXPECT_EQ(got.server, "server replyafter server update");
  }
}

// Whole records the capture lost (a response segment the sniffer dropped):
// decryption goes on after them, and the decoder hears of the loss.
TEST(TlsSession, LostRecordsAreSkipped) {
  for (const SuiteCase& c : {SuiteCase{TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"},
                             SuiteCase{TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256"},
                             SuiteCase{TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"},
                             SuiteCase{TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305"}}) {
    SCOPED_TRACE(c.suite);
    TlsPair pair(c.version, c.suite);
    pair.send(true, "q1");
    pair.send(false, "r1");
    const std::size_t dropped = pair.wire.size();
    pair.send(false, "lost");
    pair.send(true, "q2");
    pair.send(false, "r2");
    std::vector<Chunk> wire = pair.wire;
    wire.erase(wire.begin() + static_cast<std::ptrdiff_t>(dropped));
    Collector got;
    TlsTunnel tunnel(KeyLog::FromText(pair.keylog), got);
    feed(tunnel, wire);
    EXPECT_FALSE(tunnel.ended()) << tunnel.session().endReason();
    EXPECT_EQ(got.client, "q1q2");
    EXPECT_EQ(got.server, "r1r2");
    EXPECT_EQ(got.losses, 1);
  }
}

// What ends decryption: each case breaks one thing and names the counter it
// must raise. What came before the fault is delivered, nothing after it.
TEST(TlsSession, FaultsEndDecryptionWithoutGarbage) {
  struct Case {
    const char* name;
    int version;
    const char* suite;
    std::atomic<std::uint64_t> TlsCounters::*counter;
  } cases[] = {
      {"flipped ciphertext byte", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", &TlsCounters::authFailures},
      {"flipped ciphertext byte", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", &TlsCounters::authFailures},
      {"record length too large", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", &TlsCounters::malformed},
      {"not a record", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", &TlsCounters::malformed},
      {"record shorter than its tag", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", &TlsCounters::malformed},
      {"wrong secret", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", &TlsCounters::authFailures},
      {"no secrets", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", &TlsCounters::noKeys},
      {"suite it cannot open", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", &TlsCounters::unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.suite);
    TlsPair pair(c.version, c.suite);
    pair.send(true, "first");
    const std::size_t good = pair.wire.size();
    pair.send(true, "second record, spoilt");
    pair.send(false, "answer");
    std::string keylog = pair.keylog;
    std::vector<Chunk> wire = pair.wire;
    std::string& spoilt = wire[good].bytes;
    const std::string name = c.name;
    if (name == "flipped ciphertext byte") spoilt[spoilt.size() - 20] ^= 0x40;
    if (name == "record length too large") spoilt[3] = static_cast<char>(0x48);
    if (name == "not a record") spoilt[0] = 0x42;
    if (name == "record shorter than its tag") spoilt = std::string("\x17\x03\x03\x00\x05", 5) + "abcde";
    if (name == "wrong secret") {
      char& last = keylog[keylog.rfind('\n') - 1];
      last = last == '0' ? '1' : '0';
    }
    if (name == "no secrets") keylog.clear();
    const std::uint64_t before = (Counters().*c.counter).load();
    Collector got;
    TlsTunnel tunnel(KeyLog::FromText(keylog), got);
    feed(tunnel, wire);
    EXPECT_TRUE(tunnel.ended());
    EXPECT_EQ((Counters().*c.counter).load(), before + 1);
    const bool opened = name != "wrong secret" && name != "no secrets" && name != "suite it cannot open";
    EXPECT_EQ(got.client, opened ? "first" : "");
    EXPECT_EQ(got.server, "");
    // The reason names the fault, never a secret.
    if (!keylog.empty()) {
      EXPECT_EQ(tunnel.session().endReason().find(keylog.substr(keylog.rfind(' ') + 1, 16)), std::string::npos);
    }
  }
}

// Keys that reach a followed key log after the records that need them: the
// records wait, then all are opened in their order. Past the time limit the
// connection is given up.
TEST(TlsSession, RecordsWaitForKeysWithinLimits) {
  TlsPair pair(TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256");
  pair.send(true, "early");
  pair.send(false, "reply");
  const std::size_t half = pair.wire.size();
  pair.send(true, "late");
  bf::testing::TempDir dir;
  const std::string path = dir.path() + "/keys.log";
  std::ofstream(path) << "# a client's key log\n";
  auto keys = KeyLog::Open(path, true);
  ASSERT_TRUE(keys.ok());

  Collector got;
  TlsTunnel tunnel(*keys, got);
  feed(tunnel, pair.wire, 0, 0, half);
  EXPECT_EQ(tunnel.session().phase(), TlsSession::Phase::Keys);
  EXPECT_EQ(got.client, "");
  std::ofstream(path, std::ios::app) << pair.keylog;
  feed(tunnel, pair.wire, 0, half);
  EXPECT_EQ(got.client, "earlylate");
  EXPECT_EQ(got.server, "reply");
  EXPECT_EQ((*keys)->sessions(), 0u);  // taken by its connection

  TlsSession::Limits limits;
  limits.holdTime = Duration(std::chrono::milliseconds(2));
  const std::string empty = dir.path() + "/empty.log";
  std::ofstream(empty).close();
  auto none = KeyLog::Open(empty, true);
  ASSERT_TRUE(none.ok());
  Collector nothing;
  TlsTunnel waiting(*none, nothing, limits);
  feed(waiting, pair.wire);
  EXPECT_TRUE(waiting.ended());
  EXPECT_EQ(waiting.session().endReason(), "no keys");
  EXPECT_EQ(nothing.client, "");
}

TEST(KeyLog, LinesThatDoNotParseAreCountedAndSkipped) {
  const std::string random(64, 'a');
  const std::string secret48(96, 'b');
  const std::string secret32(64, 'c');
  auto log = KeyLog::FromText("# comment\n\n"
                              "CLIENT_RANDOM " + random + " " + secret48 + "\r\n"
                              "CLIENT_RANDOM " + random.substr(2) + " " + secret48 + "\n"  // short random
                              "CLIENT_RANDOM " + random + " " + secret32 + "\n"            // short master secret
                              "CLIENT_TRAFFIC_SECRET_0 " + random + " zz" + secret32.substr(2) + "\n"  // not hex
                              "NO_SUCH_LABEL " + random + " " + secret32 + "\n"
                              "EXPORTER_SECRET " + random + " " + secret32 + "\n"  // known, not used
                              "CLIENT_RANDOM\n" +
                              std::string(2000, 'x') + "\n");
  EXPECT_EQ(log->badLines(), 6u);
  ClientRandom r;
  r.fill(0xaa);
  auto s = log->take(r, false);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->master, std::vector<std::uint8_t>(48, 0xbb));
  EXPECT_FALSE(log->take(r, false).has_value());  // taken once
  EXPECT_FALSE(KeyLog::Open("/nonexistent/keys.log", false).ok());
}

}  // namespace
}  // namespace bf::tls
