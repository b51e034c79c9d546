// libFuzzer target: real PostgreSQL captures altered segment by segment the
// way networks alter TCP traffic, run through the sniffer's connection
// tracking, stream reassembly and the PostgreSQL decoder, as for a capture
// file on the capture thread (sync mode).
//
// Input: byte 0 picks the capture; then up to 64 groups of 4 bytes [op][pos
// hi][pos lo][arg], applied in order to the capture's segments:
//   lossless (the streams carry the same bytes)
//     0 swap     a data segment and the connection's next data segment, when
//                both go the same way
//     1 late     an exact copy of a data segment two data segments later
//     2 overlap  a data segment re-sent merged with the start of the next one
//     3 wrap     a connection direction's sequence numbers (and the other
//                direction's acknowledgements) shifted so that a byte inside
//                a data segment is number 0
//     4 split    a data segment cut in two
//   lossy
//     5 drop     a segment lost
//     6 seq      a segment's sequence number corrupted
//     7 flags    a segment's flags corrupted
//     8 ack      a segment's acknowledgement number corrupted
//
// Checks: no sanitizer report; no payload left buffered once the sniffer has
// closed its connections; and, when only lossless alterations were made, the
// same statements (per client, in order: text, query id, rows, error) as the
// unaltered capture.

#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "capture/pkt.h"
#include "log/log.h"
#include "pgsql/decoder.h"
#include "tcp/sniffer.h"
#include "tcp/stream.h"

namespace {

constexpr std::uint16_t kServerPort = 54329;
constexpr const char* kBinding = "127.0.0.1:54329";
// Room for every buffered response of the captures below, so that a lossless
// run never hits it; a run that does is judged as lossy.
constexpr std::int64_t kStreamMemoryLimit = 256 * 1024;
// The captures are cut to at most 150 segments; with 64 more no direction
// reaches the sniffer's 400-segment limit.
constexpr std::size_t kMaxAlterations = 64;

// One TCP segment of a capture, IPv4.
struct Seg {
  std::uint32_t src = 0, dst = 0;  // address words as the frame decoder gives them
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint16_t flags = 0;
  std::int64_t tsNanos = 0;
  std::string_view payload;

  bool isData() const {
    return !payload.empty() && !(flags & (bf::capture::kTcpSyn | bf::capture::kTcpFin | bf::capture::kTcpRst));
  }
  std::uint16_t client() const { return dport == kServerPort ? sport : dport; }
  bool fromClient() const { return dport == kServerPort; }
  std::uint32_t end() const { return seq + static_cast<std::uint32_t>(payload.size()); }
};

using Statement = std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>;
using Statements = std::map<std::string, std::vector<Statement>>;

struct Capture {
  std::string name;
  std::deque<std::string> payloads;  // owns the bytes the segments view
  std::vector<Seg> segs;
  Statements want;
};

// A deque: captures never move once loaded, so the views stay valid.
std::deque<Capture>& captures() {
  static std::deque<Capture> c;
  return c;
}

// The first `maxFrames` frames of a capture file, read by libpcap and decoded
// by the project's frame decoder; the segments to or from the server port are
// kept.
void load(const std::string& name, std::size_t maxFrames) {
  const std::string path = std::string(BF_TEST_DATA_DIR) + "/" + name + "/capture.pcap";
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, err);
  if (in == nullptr) __builtin_trap();
  const int link = pcap_datalink(in);
  Capture& c = captures().emplace_back();
  c.name = name;
  pcap_pkthdr* hdr;
  const u_char* frame;
  for (std::size_t n = 0; n < maxFrames && pcap_next_ex(in, &hdr, &frame) == 1; ++n) {
    bf::capture::TcpPacket p;
    if (bf::capture::NewPacketAllocless(*hdr, frame, link, p) != bf::capture::PktDecodeStatus::Ok) continue;
    if (!p.IsIPv4 || (p.Source != kServerPort && p.Dest != kServerPort)) continue;
    Seg s;
    s.src = p.SrcAddr0;
    s.dst = p.DstAddr0;
    s.sport = p.Source;
    s.dport = p.Dest;
    s.seq = p.Seq;
    s.ack = p.AckSeq;
    s.flags = p.Flags;
    s.tsNanos = static_cast<std::int64_t>(hdr->ts.tv_sec) * 1000000000 + hdr->ts.tv_usec;
    c.payloads.emplace_back(reinterpret_cast<const char*>(p.Payload.data()), p.Payload.size());
    s.payload = c.payloads.back();
    c.segs.push_back(s);
  }
  pcap_close(in);
}

void put16(std::string& o, std::uint16_t v) {
  o.push_back(static_cast<char>(v >> 8));
  o.push_back(static_cast<char>(v));
}
void put32(std::string& o, std::uint32_t v) {
  put16(o, static_cast<std::uint16_t>(v >> 16));
  put16(o, static_cast<std::uint16_t>(v));
}
void putLe32(std::string& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>(v >> (8 * i)));
}
void putWord(std::string& o, std::uint32_t w) {  // address word: first byte in the low bits
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>(w >> (8 * i)));
}

// The segments as an Ethernet capture file in `out`.
void writeCapture(const std::vector<Seg>& segs, std::string& out) {
  out.clear();
  putLe32(out, 0xa1b23c4d);             // little-endian, nanosecond time stamps
  out.append("\x02\x00\x04\x00", 4);  // version 2.4
  out.append(8, '\0');
  putLe32(out, 262144);
  putLe32(out, 1);
  for (const Seg& s : segs) {
    const std::uint32_t frameLen = 14 + 20 + 20 + static_cast<std::uint32_t>(s.payload.size());
    putLe32(out, static_cast<std::uint32_t>(s.tsNanos / 1000000000));
    putLe32(out, static_cast<std::uint32_t>(s.tsNanos % 1000000000));
    putLe32(out, frameLen);
    putLe32(out, frameLen);
    out.append("\0\0\0\0\0\x01\0\0\0\0\0\x02\x08\x00", 14);
    out.push_back('\x45');
    out.push_back('\0');
    put16(out, static_cast<std::uint16_t>(40 + s.payload.size()));
    put32(out, 0x00004000);  // id 0, don't fragment
    out.push_back('\x40');
    out.push_back('\x06');
    put16(out, 0);
    putWord(out, s.src);
    putWord(out, s.dst);
    put16(out, s.sport);
    put16(out, s.dport);
    put32(out, s.seq);
    put32(out, s.ack);
    out.push_back(static_cast<char>(0x50 | ((s.flags >> 8) & 1)));
    out.push_back(static_cast<char>(s.flags & 0xFF));
    put16(out, 65535);
    put32(out, 0);
    out.append(s.payload);
  }
}

struct RunResult {
  Statements statements;
  bool overLimit = false;  // the stream memory bound dropped buffers
};

// Runs the sniffer with the PostgreSQL decoder over the segments.
RunResult run(const std::vector<Seg>& segs) {
  static const int fd = memfd_create("fuzz_reassembly", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  static std::string file;
  writeCapture(segs, file);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()))
    __builtin_trap();

  RunResult r;
  bf::query::QueryEventQueue events(4096);
  bf::tcp::SnifferSettings settings;
  settings.captureMode = bf::tcp::CapSync;
  const std::uint64_t dropsBefore = bf::tcp::StreamMemoryDrops();
  {
    auto made = bf::tcp::TcpConnectionSniffer::NewTcpDumpSniffer(
        path, kBinding, settings,
        [&]() -> bf::tcp::TcpConnectionHandlerPtr { return std::make_unique<bf::pgsql::PostgreSQLConnectionState>(&events); });
    if (!made) __builtin_trap();
    (*made)->syncMode = bf::tcp::CapSync;
    (*made)->Run(64);
  }
  r.overLimit = bf::tcp::StreamMemoryDrops() != dropsBefore;
  // Everything the connections held went when they were closed.
  if (bf::tcp::BufferedPayloadBytes() != 0) __builtin_trap();
  events.close();
  while (auto e = events.recv()) {
    auto& ev = **e;
    r.statements[ev.Origin()].emplace_back(ev.Text(), ev.QueryID(), ev.AffectedRows(), ev.Error());
  }
  return r;
}

void init() {
  bf::log::SetLevel(bf::log::DISABLED);
  bf::tcp::SetStreamMemoryLimit(kStreamMemoryLimit);
  load("a-psql-simple", 60);
  load("d-auth-cancel", 200);
  load("e-ssl", 100);
  load("b1-pgbench-simple", 150);
  load("b2-pgbench-extended", 150);
  load("b3-pgbench-prepared", 150);
  for (Capture& c : captures()) {
    RunResult r = run(c.segs);
    std::size_t n = 0;
    for (const auto& [origin, list] : r.statements) n += list.size();
    std::fprintf(stderr, "fuzz_reassembly: %s: %zu segments, %zu statements%s\n", c.name.c_str(), c.segs.size(), n,
                 r.overLimit ? " (over the stream memory limit)" : "");
    if (r.overLimit) __builtin_trap();
    c.want = std::move(r.statements);
  }
}

// Positions of the data segments, in order.
std::vector<std::size_t> dataPositions(const std::vector<Seg>& segs) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < segs.size(); ++i)
    if (segs[i].isData()) out.push_back(i);
  return out;
}

// The connection's next data segment after position i, or npos.
std::size_t nextData(const std::vector<Seg>& segs, std::size_t i, std::size_t skip = 1) {
  for (std::size_t j = i + 1; j < segs.size(); ++j) {
    if (segs[j].isData() && segs[j].client() == segs[i].client() && --skip == 0) return j;
  }
  return std::string::npos;
}

// What differs from the unaltered capture, on standard error.
void report(const Capture& cap, const Statements& got) {
  std::fprintf(stderr, "fuzz_reassembly: %s: the statements differ from the unaltered capture's\n", cap.name.c_str());
  for (const auto* side : {&cap.want, &got}) {
    for (const auto& [origin, list] : *side) {
      const auto other = (side == &got ? cap.want : got).find(origin);
      for (std::size_t i = 0; i < list.size(); ++i) {
        const bool same = other != (side == &got ? cap.want : got).end() && i < other->second.size() &&
                          other->second[i] == list[i];
        if (same) continue;
        std::fprintf(stderr, "  %s %s #%zu: %.80s | rows %llu | error %s\n", side == &got ? "got " : "want",
                     origin.c_str(), i, std::get<0>(list[i]).c_str(),
                     static_cast<unsigned long long>(std::get<2>(list[i])), std::get<3>(list[i]).c_str());
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (init(), true);
  (void)ready;
  if (size < 1) return 0;
  const Capture& cap = captures()[data[0] % captures().size()];
  std::vector<Seg> segs = cap.segs;
  std::deque<std::string> merged;
  bool lossy = false;
  // At most kMaxAlterations, so that no direction of a lossless run ever
  // holds as many segments as the per-direction limit (a loss by design).
  for (std::size_t i = 1; i + 4 <= size && i < 1 + 4 * kMaxAlterations; i += 4) {
    const std::uint8_t op = data[i] % 9;
    const std::size_t pos = (static_cast<std::size_t>(data[i + 1]) << 8) | data[i + 2];
    const std::uint8_t arg = data[i + 3];
    if (segs.empty()) break;
    if (op >= 5) {
      lossy = true;
      Seg& s = segs[pos % segs.size()];
      switch (op) {
        case 5:
          segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(pos % segs.size()));
          break;
        case 6:
          s.seq ^= static_cast<std::uint32_t>(arg) << (8 * (pos & 3));
          break;
        case 7:
          s.flags = static_cast<std::uint16_t>((s.flags ^ arg) & 0x1FF);
          break;
        default:
          s.ack ^= static_cast<std::uint32_t>(arg) << (8 * (pos & 3));
          break;
      }
      continue;
    }
    const auto data_ = dataPositions(segs);
    if (data_.empty()) break;
    const std::size_t a = data_[pos % data_.size()];
    switch (op) {
      case 0: {
        const std::size_t b = nextData(segs, a);
        if (b != std::string::npos && segs[b].fromClient() == segs[a].fromClient()) std::swap(segs[a], segs[b]);
        break;
      }
      case 1: {
        std::size_t after = nextData(segs, a, 2);
        if (after == std::string::npos) {
          after = a;
          for (std::size_t j = nextData(segs, a); j != std::string::npos; j = nextData(segs, j)) after = j;
        }
        const Seg copy = segs[a];
        segs.insert(segs.begin() + static_cast<std::ptrdiff_t>(after + 1), copy);
        break;
      }
      case 2: {
        const std::size_t b = nextData(segs, a);
        if (b == std::string::npos || segs[b].fromClient() != segs[a].fromClient() || segs[b].seq != segs[a].end() ||
            segs[b].payload.size() < 2)
          break;
        const std::size_t cut = 1 + arg % (segs[b].payload.size() - 1);
        if (segs[a].payload.size() + cut > 65000) break;
        merged.push_back(std::string(segs[a].payload) + std::string(segs[b].payload.substr(0, cut)));
        // Sent with the next segment's bytes, so with its acknowledgement
        // number too: a sender's new data carries its current one.
        Seg m = segs[a];
        m.ack = segs[b].ack;
        m.payload = merged.back();
        segs.insert(segs.begin() + static_cast<std::ptrdiff_t>(a + 1), m);
        break;
      }
      case 3: {
        const Seg& r = segs[a];
        if (r.payload.size() < 2) break;
        const std::uint32_t shift = 0u - (r.seq + 1 + arg % static_cast<std::uint32_t>(r.payload.size() - 1));
        const std::uint16_t client = r.client();
        const bool fromClient = r.fromClient();
        for (Seg& s : segs) {
          if (s.client() != client) continue;
          if (s.fromClient() == fromClient) {
            s.seq += shift;
          } else if (s.flags & bf::capture::kTcpAck) {
            s.ack += shift;
          }
        }
        break;
      }
      default: {
        Seg& r = segs[a];
        if (r.payload.size() < 2) break;
        const std::size_t cut = 1 + arg % (r.payload.size() - 1);
        Seg second = r;
        second.seq = r.seq + static_cast<std::uint32_t>(cut);
        second.payload = r.payload.substr(cut);
        r.payload = r.payload.substr(0, cut);
        segs.insert(segs.begin() + static_cast<std::ptrdiff_t>(a + 1), second);
        break;
      }
    }
  }
  static const bool trace = std::getenv("FUZZ_REASSEMBLY_TRACE") != nullptr;
  if (trace) {
    for (const Seg& s : segs)
    {
      std::string shown;
      for (char ch : s.payload.substr(0, 48)) shown += (ch >= 32 && ch < 127) ? ch : '.';
      std::fprintf(stderr, "  %5u %s seq %10u ack %10u flags %03x len %zu %s\n", s.client(), s.fromClient() ? "->" : "<-",
                   s.seq, s.ack, s.flags, s.payload.size(), shown.c_str());
    }
  }
  const RunResult got = run(segs);
  if (!lossy && !got.overLimit && got.statements != cap.want) {
    report(cap, got.statements);
    __builtin_trap();
  }
  return 0;
}
