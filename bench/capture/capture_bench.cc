// Speed of frame decoding and of reading a capture file through the capture
// handle, with a count of heap allocations per frame (operator new is counted
// by the benchmarks' counting allocator).
//
// The file benchmark reads $BF_CAPTURE_BENCH_FILE, or else a capture made at
// start-up by repeating tests/data/b1-pgbench-simple/capture.pcap
// ($BF_CAPTURE_BENCH_REPEAT times, default 40) in the temporary directory.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/pcap.h"
#include "capture/pkt.h"
#include "support/alloc_counter.h"

namespace bf::capture {
namespace {

// Times two paths: decoding frames already held in memory, and reading a whole capture file
// through Pcap. BM_DecodeFrames takes its frames from corpusFrames, which loads them once with
// libpcap. The two file benchmarks share readFile, which gets its path from makeBenchFile and
// differs between them only in the loop it runs. Allocations are the difference of two readings of
// one process-wide counter, taken close around the measured work so that set-up stays out of the
// count.
const std::string kCorpusFile = std::string(BF_TEST_DATA_DIR) + "/b1-pgbench-simple/capture.pcap";

struct Frame {
  pcap_pkthdr hdr;
  std::vector<std::uint8_t> bytes;
};

// When the file cannot be opened this keeps its defaults, so an empty frames list is the failure
// sign the caller tests. bytes sums captured lengths, not lengths on the wire.
struct LoadedCapture {
  int linkType = -1;
  std::vector<Frame> frames;
  std::uint64_t bytes = 0;
};

const LoadedCapture& corpusFrames() {
  static const LoadedCapture loaded = [] {
    LoadedCapture c;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(kCorpusFile.c_str(), errbuf);
    if (p == nullptr) return c;
    c.linkType = pcap_datalink(p);
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(p, &h, &data) == 1) {
      // libpcap owns the header and data and may overwrite them on the next read, so both are
      // copied here.
      c.frames.push_back({*h, std::vector<std::uint8_t>(data, data + h->caplen)});
      c.bytes += h->caplen;
    }
    pcap_close(p);
    return c;
  }();
  return loaded;
}

// A capture file header followed by the corpus file's records `repeat` times.
std::string makeBenchFile() {
  // A file given by the user is returned before the exit handler below is registered, so it is
  // never deleted.
  if (const char* given = std::getenv("BF_CAPTURE_BENCH_FILE")) return given;
  static const std::string path = [] {
    int repeat = 40;
    // atoi yields 0 for text that is not a number, and the lower bound turns that into a single
    // copy.
    if (const char* r = std::getenv("BF_CAPTURE_BENCH_REPEAT")) repeat = std::max(1, std::atoi(r));
    std::ifstream in(kCorpusFile, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string out =
        (std::filesystem::temp_directory_path() / ("bf-capture-bench-" + std::to_string(getpid()) + ".pcap")).string();
    std::ofstream f(out, std::ios::binary);
    f.write(body.data(), static_cast<std::streamsize>(body.size()));
    // A pcap file header takes 24 bytes and may appear only once, so each further copy starts
    // after it. The loop starts at 1 because the first copy is already written: a repeat of 40
    // adds 39 here.
    for (int i = 1; i < repeat; ++i) f.write(body.data() + 24, static_cast<std::streamsize>(body.size() - 24));
    // std::atexit takes a plain function pointer, so the lambda cannot capture out and builds the
    // same path again from the process id. The error_code form keeps remove from throwing, since
    // an exception leaving an exit handler would terminate the process.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(
          std::filesystem::temp_directory_path() / ("bf-capture-bench-" + std::to_string(getpid()) + ".pcap"), ec);
    });
    return out;
  }();
  return path;
}

void BM_DecodeFrames(benchmark::State& state) {
  const LoadedCapture& c = corpusFrames();
  if (c.frames.empty()) {
    state.SkipWithError("corpus capture not readable");
    return;
  }
  TcpPacket pkt;
  std::uint64_t payload = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::uint64_t before = bf::bench::AllocationCount();
    for (const Frame& f : c.frames) {
      // Frames that do not decode add no payload but still count as processed, because the totals
      // below use the full frame count.
      if (NewPacketAllocless(f.hdr, f.bytes.data(), c.linkType, pkt) == PktDecodeStatus::Ok) {
        payload += pkt.Payload.size();
      }
    }
    allocs += bf::bench::AllocationCount() - before;
    benchmark::DoNotOptimize(payload);
  }
  // For example, 10 iterations over 200 frames make 2000, so 500 allocations would show as 0.25
  // per frame.
  const double frames = static_cast<double>(state.iterations()) * static_cast<double>(c.frames.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / frames;
}
BENCHMARK(BM_DecodeFrames);

void readFile(benchmark::State& state, bool allocless) {
  const std::string path = makeBenchFile();
  std::uint64_t frames = 0;
  std::uint64_t fileBytes = std::filesystem::file_size(path);
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    auto opened = Pcap::OpenOffline(path);
    if (!opened) {
      state.SkipWithError(opened.error().text().c_str());
      return;
    }
    std::uint64_t payload = 0;
    LoopCallback cb = [&](TcpPacket& p) {
      payload += p.Payload.size();
      return false;
    };
    // Read after the open, so opening the file adds to the measured time but not to the allocation
    // count.
    const std::uint64_t before = bf::bench::AllocationCount();
    if (allocless) {
      (*opened)->LoopWithCallbackAllocless(0, cb);
    } else {
      (*opened)->LoopWithCallback(0, cb);
    }
    allocs += bf::bench::AllocationCount() - before;
    frames += (*opened)->capturedCount();
    benchmark::DoNotOptimize(payload);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes));
  state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
  state.counters["allocs_per_frame"] = frames ? static_cast<double>(allocs) / static_cast<double>(frames) : 0;
}

void BM_ReadFileAllocless(benchmark::State& state) {
  readFile(state, true);
}
void BM_ReadFileAllocating(benchmark::State& state) {
  readFile(state, false);
}
// Rates use wall-clock time rather than CPU time, so waiting for the file counts as well.
BENCHMARK(BM_ReadFileAllocless)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFileAllocating)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bf::capture

BENCHMARK_MAIN();
