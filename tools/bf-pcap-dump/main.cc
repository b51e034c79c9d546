// bf-pcap-dump: prints every TCP segment the capture decoder sees in a capture
// file or on a live device, one line each, and the decode-status counts at the
// end. Used to check what the agent's capture layer makes of a capture.
//
//   bf-pcap-dump [--filter EXPR] [-c COUNT] [-l] FILE
//   bf-pcap-dump --device NAME [--filter EXPR] [-c COUNT] [-l]
//
// Exit status: 0 on success, 2 on bad arguments or input (missing or unreadable
// file, not a capture file, bad filter, device that cannot be opened).

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "capture-input/gzip_pipe.h"
#include "capture/pcap.h"
#include "capture/pkt.h"
#include "log/log.h"

namespace {

using bf::capture::Pcap;
using bf::capture::PktDecodeStatus;
using bf::capture::TcpPacket;

constexpr int kExitBadInput = 2;
constexpr int kLiveBufferBytes = 8 << 20;
constexpr int kLiveSnaplen = 65535;
constexpr int kLiveTimeoutMs = 100;

const char* const kUsage =
    "usage: bf-pcap-dump [--filter EXPR] [-c COUNT] [-l] FILE\n"
    "       bf-pcap-dump --device NAME [--filter EXPR] [-c COUNT] [-l]\n"
    "  Prints the TCP segments of a capture file or a device, one per line, as bf-pgsql-query decodes them.\n"
    "  FILE           a pcap or pcapng capture, gzip-compressed when its name ends in .gz; - reads\n"
    "                 standard input\n"
    "  --filter EXPR  a capture filter (tcpdump's language)\n"
    "  --device NAME  capture live on this device\n"
    "  -c COUNT       stops after COUNT frames (those the filter passes)\n"
    "  -l             writes each line at once (the default when standard output is a terminal)\n"
    "  --help         show this text; --version: show the version\n";

struct Args {
  std::string file;
  std::string device;
  std::string filter;
  bool hasFilter = false;
  int count = 0;
  bool lineBuffered = false;
};

bool gLineBuffered = false;

int usageError(const std::string& text) {
  std::fprintf(stderr, "bf-pcap-dump: %s\n", text.c_str());
  return kExitBadInput;
}

// tcpdump's flag letters, with "." for ACK.
void flagText(std::uint16_t flags, char* out) {
  static constexpr struct {
    std::uint16_t bit;
    char letter;
  } kLetters[] = {{bf::capture::kTcpFin, 'F'}, {bf::capture::kTcpSyn, 'S'}, {bf::capture::kTcpRst, 'R'},
                  {bf::capture::kTcpPsh, 'P'}, {bf::capture::kTcpUrg, 'U'}, {bf::capture::kTcpEce, 'E'},
                  {bf::capture::kTcpCwr, 'W'}, {bf::capture::kTcpNs, 'N'},  {bf::capture::kTcpAck, '.'}};
  char* p = out;
  for (const auto& l : kLetters) {
    if (flags & l.bit) *p++ = l.letter;
  }
  if (p == out) *p++ = '-';
  *p = '\0';
}

bool printSegment(TcpPacket& pkt) {
  char flags[16];
  flagText(pkt.Flags, flags);
  const std::string src = pkt.GetSrc();
  const std::string dst = pkt.GetDst();
  // A frame cut by the snapshot length says how much of its payload is missing.
  if (pkt.Missing != 0) {
    std::printf("%s %s > %s seq %" PRIu32 " ack %" PRIu32 " flags %s len %zu missing %" PRIu32 "\n",
                pkt.Timestamp.rfc3339Nano().c_str(), src.c_str(), dst.c_str(), pkt.Seq, pkt.AckSeq, flags,
                pkt.Payload.size(), pkt.Missing);
    if (gLineBuffered) std::fflush(stdout);
    return false;
  }
  std::printf("%s %s > %s seq %" PRIu32 " ack %" PRIu32 " flags %s len %zu\n", pkt.Timestamp.rfc3339Nano().c_str(),
              src.c_str(), dst.c_str(), pkt.Seq, pkt.AckSeq, flags, pkt.Payload.size());
  if (gLineBuffered) std::fflush(stdout);
  return false;
}

void printSummary(Pcap& pcap, bool live) {
  std::fflush(stdout);
  std::uint64_t failed = 0;
  for (std::size_t i = 1; i < bf::capture::kPktDecodeStatusCount; ++i) {
    failed += pcap.decodeErrorCount(static_cast<PktDecodeStatus>(i));
  }
  const std::uint32_t frames = pcap.capturedCount();
  std::fprintf(stderr, "frames: %" PRIu32 "\n", frames);
  std::fprintf(stderr, "ok: %" PRIu64 "\n", frames - failed);
  // Decoded, but cut by the snapshot length: counted apart from the rejected.
  if (const std::uint32_t cut = pcap.cutCount()) std::fprintf(stderr, "cut: %" PRIu32 "\n", cut);
  for (std::size_t i = 1; i < bf::capture::kPktDecodeStatusCount; ++i) {
    const auto status = static_cast<PktDecodeStatus>(i);
    if (const std::uint32_t n = pcap.decodeErrorCount(status)) {
      std::fprintf(stderr, "%s: %" PRIu32 "\n", std::string(bf::capture::toString(status)).c_str(), n);
    }
  }
  if (live) {
    if (auto st = pcap.Getstats()) {
      std::fprintf(stderr, "received: %" PRIu32 "\ndropped: %" PRIu32 "\nifdropped: %" PRIu32 "\n", st->Received,
                   st->Dropped, st->IfDropped);
    }
  }
}

int run(const Args& args) {
  const bool live = !args.device.empty();
  std::unique_ptr<bf::tools::GzipPipe> gz;
  if (!live && bf::tools::isGzipPath(args.file)) {
    gz = std::make_unique<bf::tools::GzipPipe>(args.file);
    if (!gz->error().empty()) return usageError(gz->error());
  }
  gLineBuffered = args.lineBuffered;
  auto opened = live ? bf::capture::customPcapOpenLive(args.device, kLiveBufferBytes, kLiveSnaplen, kLiveTimeoutMs)
                     : Pcap::OpenOffline(gz ? gz->path() : args.file);
  if (!opened) {
    if (!live) return usageError(opened.error().text());
    // The open sequence reports rejections as "(errnum=N)"; add the library's words for N.
    std::string text = opened.error().text();
    int code = 0;
    if (std::sscanf(text.c_str(), "(errnum=%d)", &code) == 1) text += std::string(" ") + pcap_statustostr(code);
    return usageError("device " + args.device + ": " + text);
  }
  std::unique_ptr<Pcap> pcap = std::move(*opened);
  if (args.hasFilter) {
    if (auto r = pcap->Setfilter(args.filter); !r) return usageError("bad filter: " + r.error().text());
  }

  // Live captures run until SIGINT/SIGTERM: a thread waits for the signal and
  // breaks the loop, so the summary is still printed.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig != SIGUSR1) pcap->BreakLoop();
  });

  const int rc = pcap->LoopWithCallbackAllocless(args.count, printSegment);
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  if (rc == PCAP_ERROR) {
    printSummary(*pcap, live);
    return usageError("capture failed: " + pcap->GetErr().text());
  }
  printSummary(*pcap, live);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The error line printed on failure says it all; the capture layer's own
  // warnings would only repeat it.
  bf::log::UseStderr();
  bf::log::SetLevel(bf::log::ERROR);
  Args args;
  args.lineBuffered = isatty(STDOUT_FILENO) != 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-l") {
      args.lineBuffered = true;
    } else if (a == "-c" && i + 1 < argc) {
      const std::string v = argv[++i];
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != 0 || n < 1 || n > INT32_MAX) return usageError("invalid count \"" + v + "\"");
      args.count = static_cast<int>(n);
    } else if ((a == "--filter" || a == "--device") && i + 1 < argc) {
      (a == "--filter" ? args.filter : args.device) = argv[++i];
      if (a == "--filter") args.hasFilter = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("bf-pcap-dump version %s\n", BF_VERSION);
      return 0;
    } else if (a.starts_with("-") && a != "-") {
      std::fputs(kUsage, stderr);
      return usageError("unknown or incomplete option " + std::string(a));
    } else if (args.file.empty()) {
      args.file = std::string(a);
    } else {
      std::fputs(kUsage, stderr);
      return usageError("more than one capture file given");
    }
  }
  if (args.file.empty() == args.device.empty()) {
    std::fputs(kUsage, stderr);
    return usageError("give either a capture file or --device NAME");
  }
  return run(args);
}
