// libFuzzer target of the TLS record layer and its tunnel: an NSS key log, then
// chunks of either direction's bytes, fed to one connection's TlsTunnel.
//
// Input: key log text, a zero byte, then chunks of [flags byte (bit 0: from
// the client; bit 1: drop unread plaintext after it)][length, 2 bytes
// big-endian][bytes]. The seeds are real
// PostgreSQL sessions over TLS 1.2 and 1.3 with their secrets, so mutations
// reach the record opening (bad lengths, bad tags, truncated records) as well
// as the hellos and the key log parser.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tcp/reader.h"
#include "tcp/stream.h"
#include "tls/keylog.h"
#include "tls/tunnel.h"

namespace {

class Sink final : public bf::tls::PlaintextDecoder {
public:
  bf::tcp::DecoderResponse plaintextData(bool, bf::Time, bf::tcp::TcpReader* r) override {
    if (!r) return bf::tcp::DecoderDone;
    // Read everything; every other call leaves the tail unread, as a decoder
    // waiting for the rest of a message does.
    const std::uint32_t n = r->RemainingBytes();
    std::uint8_t buf[256];
    std::uint32_t take = (calls_++ % 2 == 0 && n > 1) ? n - 1 : n;
    while (take > 0) {
      const std::uint32_t k = take < sizeof buf ? take : sizeof buf;
      if (r->Read(buf, k).eof) __builtin_trap();  // the run holds what it said
      sum_ += buf[0];
      take -= k;
    }
    if (r->RemainingBytes() > 0) {
      r->TrimAndSave();
      return bf::tcp::DecoderNeedMore;
    }
    return bf::tcp::DecoderDone;
  }
  void plaintextTurn() override {}
  std::uint64_t sum_ = 0;
  std::uint64_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* zero = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  if (!zero) return 0;
  auto keys = bf::tls::KeyLog::FromText(std::string_view(reinterpret_cast<const char*>(data), zero - data));
  Sink sink;
  bf::tls::TlsSession::Limits limits;
  limits.holdBytes = 64 * 1024;
  bf::tls::TlsTunnel tunnel(keys, sink, limits);
  const std::uint8_t* p = zero + 1;
  const std::uint8_t* end = data + size;
  std::uint32_t seq[2] = {1000, 5000};
  std::int64_t ms = 0;
  while (end - p >= 3 && !tunnel.ended()) {
    const std::uint8_t flags = p[0];
    const bool fromClient = (flags & 1) != 0;
    std::size_t len = static_cast<std::size_t>(p[1]) << 8 | p[2];
    p += 3;
    if (len > static_cast<std::size_t>(end - p)) len = static_cast<std::size_t>(end - p);
    bf::capture::TcpPacket pkt;
    pkt.Seq = seq[fromClient];
    pkt.IsRequest = fromClient;
    pkt.Timestamp = bf::Time::fromUnixNanos(++ms * 1000000);
    pkt.Payload = std::span<const std::uint8_t>(p, len);
    seq[fromClient] += static_cast<std::uint32_t>(len);
    bf::tcp::TcpStream stream;
    stream.insertBorrowed(0, &pkt);
    bf::tcp::TcpReader reader(stream);
    tunnel.feed(fromClient, reader);
    if ((flags & 2) != 0) tunnel.dropUnread();
    p += len;
  }
  return 0;
}
