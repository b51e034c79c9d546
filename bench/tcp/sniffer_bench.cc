// Throughput of the sniffer and stream reassembly over a large capture made
// from the corpus captures, and the allocations of the common per-segment
// path (one-segment requests and responses).
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include "log/log.h"
#include "support/alloc_counter.h"
#include "tcp/sniffer.h"
#include "tcp/tcp_test_util.h"

namespace bf::tcp {
namespace {

// A frame whose source port equals this is treated as server to client; the same port appears in
// the address runFile gives the sniffer.
constexpr int kServerPort = 54329;

// Concatenates the corpus captures `copies` times; copy k gets its own client
// addresses (127.1.x.y) so that every copy is a new set of connections.
struct BigCapture {
  std::string path;
  uint64_t segments = 0;
  // Sums TCP payload of the IPv4 frames only, whereas segments counts every frame written.
  uint64_t payloadBytes = 0;

  // Reads each corpus file again for every copy, patches the client address in a private copy of
  // the frame and appends it to one output file.
  explicit BigCapture(int copies) {
    path = "/tmp/bf_tcp_bench_" + std::to_string(getpid()) + ".pcap";
    // A dead handle captures nothing; it only supplies the link type and snapshot length for the
    // output file's header.
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
    pcap_dumper_t* out = pcap_dump_open(dead, path.c_str());
    const char* scenarios[] = {"a-psql-simple", "b1-pgbench-simple", "b2-pgbench-extended", "b3-pgbench-prepared"};
    char err[PCAP_ERRBUF_SIZE];
    for (int k = 0; k < copies; ++k) {
      for (const char* s : scenarios) {
        const std::string in = std::string(BF_TEST_DATA_DIR) + "/" + s + "/capture.pcap";
        pcap_t* p = pcap_open_offline(in.c_str(), err);
        // A scenario that cannot be opened is left out, so the totals come from what was really
        // written.
        if (p == nullptr) continue;
        pcap_pkthdr* hdr;
        const u_char* data;
        while (pcap_next_ex(p, &hdr, &data) == 1) {
          // The packet buffer belongs to libpcap and is reused by the next read, so the bytes are
          // copied before being changed.
          std::vector<u_char> frame(data, data + hdr->caplen);
          // 54 bytes is 14 of Ethernet, 20 of IPv4 and 20 of TCP without options; 0x0800 is the
          // IPv4 EtherType. Other frames are written unchanged.
          if (frame.size() >= 54 && frame[12] == 0x08 && frame[13] == 0x00) {
            const int sport = (frame[34] << 8) | frame[35];
            // The IPv4 source address starts at 14 + 12 = 26 and the destination at 14 + 16 = 30;
            // the client is the destination when the server sends.
            const int client = sport == kServerPort ? 30 : 26;  // offset of the client address
            frame[client + 1] = 1;
            // Two bytes hold the copy number: k = 300 gives 1 and 44, so the address ends in
            // .1.1.44.
            frame[client + 2] = static_cast<u_char>(k >> 8);
            frame[client + 3] = static_cast<u_char>(k);
            // The length comes from the IP header because a short Ethernet frame may carry
            // padding. With total 60, ihl 20 and thl 32, the payload is 8 bytes.
            const int total = (frame[16] << 8) | frame[17];
            const int ihl = (frame[14] & 0x0f) * 4;
            const int thl = (frame[14 + ihl + 12] >> 4) * 4;
            payloadBytes += static_cast<uint64_t>(total - ihl - thl);
          }
          ++segments;
          pcap_dump(reinterpret_cast<u_char*>(out), hdr, frame.data());
        }
        pcap_close(p);
      }
    }
    // Closing flushes the buffered output; the file must be complete before a sniffer opens it.
    pcap_dump_close(out);
    pcap_close(dead);
  }
  ~BigCapture() { std::remove(path.c_str()); }
};

// Built on first use and shared by the runs of all modes; its destructor removes the file at
// program exit.
BigCapture& bigCapture() {
  static BigCapture capture(16);
  return capture;
}

// Takes whatever is offered and is done with it.
class TrivialHandler : public TcpConnectionHandler {
public:
  void OnClear() override {}
  void OnConninfo(const MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(Time, TcpReader* r) override { return touch(r); }
  DecoderResponse OnResponse(Time, TcpReader* r) override { return touch(r); }

private:
  static DecoderResponse touch(TcpReader* r) {
    // Keeps the compiler from discarding the read of the remaining byte count, the only work done
    // per call.
    if (r != nullptr) benchmark::DoNotOptimize(r->RemainingBytes());
    return DecoderDone;
  }
};

void runFile(const std::string& path, CapSyncMode mode) {
  SnifferSettings settings;
  settings.captureMode = mode;
  auto s = TcpConnectionSniffer::NewTcpDumpSniffer(path, "127.0.0.1:54329", settings,
                                                   [] { return std::make_unique<TrivialHandler>(); });
  if (!s.ok()) std::abort();
  (*s)->Run(settings.maxConn);
}

void BM_SnifferCapture(benchmark::State& state) {
  log::SetLevel(log::WARN);
  // Fetched before the timed loop so that building the capture is not measured.
  BigCapture& big = bigCapture();
  const auto mode = static_cast<CapSyncMode>(state.range(0));
  for (auto _ : state) runFile(big.path, mode);
  state.SetItemsProcessed(static_cast<int64_t>(big.segments) * state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(big.payloadBytes) * state.iterations());
  state.counters["segments"] = static_cast<double>(big.segments);
  state.SetLabel(std::string(toString(mode)));
}
// Rates use wall time, since the CPU time of the benchmark thread would not include work done on
// other threads.
BENCHMARK(BM_SnifferCapture)->Arg(CapSync)->Arg(CapAsync)->Arg(CapAuto)->Unit(benchmark::kMillisecond)->UseRealTime();

// One connection exchanging one-segment requests and responses.
std::string exchangeCapture(int exchanges) {
  std::vector<testing::Frame> frames;
  uint32_t c = 1000;
  uint32_t s = 5000;
  // The explicit length keeps the embedded zero bytes. The message length 0x0d is 13: 4 for
  // itself, 8 for the text and 1 for the terminator; the type byte makes 14.
  const std::string q = std::string("Q\0\0\0\x0dSELECT 1\0", 14);
  const std::string r(60, 'r');
  for (int i = 0; i < exchanges; ++i) {
    frames.push_back({testing::Seg{true, c, s, capture::kTcpAck | capture::kTcpPsh, q, 1}, 40000, 5});
    // Advancing by the payload size keeps each direction contiguous: c goes 1000, 1014, 1028 and s
    // goes 5000, 5060, 5120.
    c += static_cast<uint32_t>(q.size());
    frames.push_back({testing::Seg{false, s, c, capture::kTcpAck | capture::kTcpPsh, r, 1}, 40000, 5});
    s += static_cast<uint32_t>(r.size());
  }
  const std::string path = testing::tempPath(".pcap");
  testing::writeCapture(path, frames);
  return path;
}

uint64_t allocationsOfRun(const std::string& path) {
  SnifferSettings settings;
  auto sniffer = TcpConnectionSniffer::NewTcpDumpSniffer(path, "10.0.0.5:5432", settings,
                                                         [] { return std::make_unique<TrivialHandler>(); });
  if (!sniffer.ok()) std::abort();
  // Taken after the sniffer is built, so only allocations made during Run are counted.
  const uint64_t before = bf::bench::AllocationCount();
  (*sniffer)->Run(settings.maxConn);
  return bf::bench::AllocationCount() - before;
}

// Allocations per segment on the common path, through the real sniffer and
// capture loop: the difference between runs of 2N and N exchanges divided by
// the 2N extra segments (set-up costs cancel out).
void BM_CommonPathAllocations(benchmark::State& state) {
  log::SetLevel(log::WARN);
  const int n = static_cast<int>(state.range(0));
  const std::string small = exchangeCapture(n);
  const std::string large = exchangeCapture(2 * n);
  double perSegment = 0;
  for (auto _ : state) {
    const uint64_t a = allocationsOfRun(small);
    const uint64_t b = allocationsOfRun(large);
    // Converted before subtracting, so a smaller b gives a negative result, not an unsigned wrap.
    // For n = 20000, 40000 extra allocations over 40000 extra segments give 1.0.
    perSegment = (static_cast<double>(b) - static_cast<double>(a)) / (2.0 * n);
  }
  state.counters["allocs_per_segment"] = perSegment;
  // One iteration runs n + 2n exchanges of two segments each, 6n in all.
  state.SetItemsProcessed(3LL * n * 2 * state.iterations());
  std::remove(small.c_str());
  std::remove(large.c_str());
}
BENCHMARK(BM_CommonPathAllocations)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace bf::tcp

BENCHMARK_MAIN();
