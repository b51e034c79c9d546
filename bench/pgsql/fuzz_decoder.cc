// libFuzzer target: arbitrary client and server byte sequences through one
// PostgreSQL decoder, delivered through the sniffer's payload reader.
//
// Input: records of [flags][length][length bytes]. flags bit 0: 0 request,
// 1 response; bit 1: end-of-stream call (no reader) instead of data; bit 2:
// OnReset before the call; bit 3: OnClear before the call.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pgsql/decoder.h"
#include "tcp/reader.h"
#include "tcp/stream.h"

namespace {

struct Harness {
  bf::query::QueryEventQueue events{1 << 16};
  bf::pgsql::PostgreSQLConnectionState dec{&events};
  bf::tcp::TcpStream streams[2];
  std::uint32_t seq[2] = {1000, 90000};
  std::int64_t now = 1700000000000000000LL;

  void deliver(int dir, const std::uint8_t* data, std::size_t len) {
    auto& s = streams[dir];
    auto* p = new bf::capture::TcpPacket();
    p->SrcAddr0 = 0x0100007F;
    p->Source = dir == 0 ? 40000 : 5432;
    p->Dest = dir == 0 ? 5432 : 40000;
    p->IsRequest = dir == 0;
    p->Seq = seq[dir];
    p->AckSeq = 1;
    seq[dir] += static_cast<std::uint32_t>(len);
    now += 1000;
    p->Timestamp = bf::Time::fromUnixNanos(now);
    p->Payload = std::span<const std::uint8_t>(data, len);
    p->Save();
    s.appendOwned(p);
    bf::tcp::TcpReader reader(s);
    const auto r = dir == 0 ? dec.OnRequest(p->Timestamp, &reader) : dec.OnResponse(p->Timestamp, &reader);
    // The sniffer gives up on a decoder that keeps too much buffered.
    if (r != bf::tcp::DecoderNeedMore || s.size() > 64) {
      if (r == bf::tcp::DecoderNeedMore) dec.OnReset();
      s.clear();
    }
  }

  void drain() {
    while (auto e = events.tryRecv()) {
      (*e)->Text();
      (*e)->Digest();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness h;
  std::size_t i = 0;
  while (i + 2 <= size) {
    const std::uint8_t flags = data[i];
    const std::size_t len = std::min<std::size_t>(data[i + 1], size - i - 2);
    const int dir = flags & 1;
    if (flags & 8) {
      h.streams[0].clear();
      h.streams[1].clear();
      h.dec.OnClear();
    }
    if (flags & 4) {
      h.streams[dir].clear();
      h.dec.OnReset();
    }
    if (flags & 2) {
      h.streams[dir].clear();
      if (dir == 0)
        h.dec.OnRequest(bf::Time(), nullptr);
      else
        h.dec.OnResponse(bf::Time(), nullptr);
    } else if (len > 0) {
      h.deliver(dir, data + i + 2, len);
    }
    i += 2 + len;
    h.drain();
  }
  h.dec.OnResponse(bf::Time(), nullptr);
  h.drain();
  return 0;
}
