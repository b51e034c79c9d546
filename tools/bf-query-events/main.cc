// bf-query-events: runs the TCP sniffer and the PostgreSQL decoder over a capture
// file or a live device and prints every query event as one JSON object per line.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bf-query-events/json_line.h"
#include "bf-query-events/transaction_line.h"
#include "capture-input/capture_input.h"
#include "common/format.h"
#include "pgsql/decoder.h"

// jemalloc's settings for this program (read when it starts; other allocators
// ignore the name): its heap on transparent huge pages. A run builds and
// frees hundreds of thousands of events, and on small pages the page faults
// and TLB misses of that heap cost about 1.5% of the run.
extern "C" const char* malloc_conf;  // NOLINT: the name jemalloc looks up
const char* malloc_conf = "thp:always,metadata_thp:always";

namespace {

constexpr const char* kUsage =
    "usage: bf-query-events --binding HOST:PORT[,HOST:PORT...] [--capture-mode sync|async|auto]\n"
    "                       [--tls-keylog FILE] [--debug] [--stream-memory-limit BYTES] [-l] [-c COUNT]\n"
    "                       [--order end|start] [--order-window SECONDS]\n"
    "                       [--transactions[=all]] [--idle-in-transaction-warn D]\n"
    "                       (FILE | - | --device NAME [--tls-probe [--tls-probe-mode secrets|calls]])\n"
    "\n"
    "Prints every query event as one JSON object per line, and counts on standard error at the end.\n"
    "  --help           shows this text; --version shows the version\n"
    "  FILE             a pcap or pcapng capture, gzip-compressed when its name ends in .gz;\n"
    "                   - reads standard input\n"
    "  -l               writes each event at once (the default when standard output is a terminal)\n"
    "  -c COUNT         stops after COUNT events\n"
    "  --order end      events as they end (the default): their \"ts\" is their start, so a line can\n"
    "                   start before the one above it\n"
    "  --order start    events by start time: each is held until no event that started before it\n"
    "                   can still come, that is for up to --order-window seconds (default 2) of\n"
    "                   capture time; an event longer than the window can still come out of order\n"
    "  --transactions   also a line per transaction the client opened, and per statement\n"
    "                   run 20 times or more in one transaction or one second\n"
    "  --transactions=all  the same, and a line per single-statement (implicit) transaction\n"
    "  --idle-in-transaction-warn D  warns of a connection idle in a transaction longer than D\n"
    "                   (default 60s, 0 off)\n"
    "  --stream-memory-limit BYTES  bound on the payload buffered by all connections, as the\n"
    "                   agent's option (default 256 MiB, 0 none)\n"
    "  --tls-probe      also reads the server's TLS connections through eBPF probes on its libssl\n"
    "                   (needs CAP_BPF, CAP_PERFMON and CAP_SYS_ADMIN)\n"
    "  --tls-probe-mode secrets  (the default) takes the session secrets as each handshake derives\n"
    "                   them and decrypts the captured TLS records; nothing per statement\n"
    "  --tls-probe-mode calls  reads the plaintext of every SSL_read and SSL_write instead (also\n"
    "                   the fallback for a libssl whose secrets cannot be found)\n"
    "When no event was seen, the end lines name the busiest TCP ports of the capture file.\n";

constexpr const char* kTool = "bf-query-events";

[[noreturn]] void fail(const std::string& msg) {
  bf::tools::failInput(kTool, msg);
}

using bf::tools::jsonStringBound;
using bf::tools::writeJsonString;

// A literal piece of the line (a key with its punctuation), without strlen.
template <std::size_t N>
char* putLiteral(char* o, const char (&text)[N]) {
  std::memcpy(o, text, N - 1);
  return o + N - 1;
}

// A key and its value: a string as JSON text, or a number.
template <std::size_t N>
char* putField(char* o, const char (&key)[N], std::string_view value) {
  return writeJsonString(putLiteral(o, key), value);
}
template <std::size_t N, class V>
requires std::is_arithmetic_v<V>
char* putField(char* o, const char (&key)[N], V value) {
  o = putLiteral(o, key);
  return std::to_chars(o, o + 24, value).ptr;
}

// Two lower-case hex digits of each byte.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> t{};
  for (int v = 0; v < 256; ++v) {
    t[2 * v] = "0123456789abcdef"[v >> 4];
    t[2 * v + 1] = "0123456789abcdef"[v & 0xF];
  }
  return t;
}();

// Two decimal digits of each number below 100.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int v = 0; v < 100; ++v) {
    t[2 * v] = static_cast<char>('0' + v / 10);
    t[2 * v + 1] = static_cast<char>('0' + v % 10);
  }
  return t;
}();

void putPair(char* o, unsigned v) {
  std::memcpy(o, &kDigitPairs[2 * v], 2);
}

// "2026-12-14T04:50:58" of the UTC second `secs` since 1970.
void formatSecond(char* o, std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  for (int k = 3; k >= 0; --k) {
    o[k] = static_cast<char>('0' + y % 10);
    y /= 10;
  }
  o[4] = '-';
  putPair(o + 5, m);
  o[7] = '-';
  putPair(o + 8, d);
  o[10] = 'T';
  putPair(o + 11, static_cast<unsigned>(rem / 3600));
  o[13] = ':';
  putPair(o + 14, static_cast<unsigned>(rem / 60 % 60));
  o[16] = ':';
  putPair(o + 17, static_cast<unsigned>(rem % 60));
}

// "2026-12-14T04:50:58.123456789Z": RFC 3339 in UTC with nanoseconds. Events
// come mostly in time order, so the date and time of the last second are kept.
char* putTimestamp(char* o, bf::Time t) {
  static thread_local std::int64_t lastSecs = std::numeric_limits<std::int64_t>::min();
  static thread_local char lastText[19];
  const std::int64_t ns = t.unixNanos();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  if (secs != lastSecs) {
    formatSecond(lastText, secs);
    lastSecs = secs;
  }
  o[0] = '"';
  std::memcpy(o + 1, lastText, 19);
  o[20] = '.';
  auto f = static_cast<unsigned>(frac);
  o[29] = static_cast<char>('0' + f % 10);
  f /= 10;
  for (int at = 27; at >= 21; at -= 2) {
    putPair(o + at, f % 100);
    f /= 100;
  }
  o[30] = 'Z';
  o[31] = '"';
  return o + 32;
}

// Room for the keys, punctuation, numbers and booleans of one line: the strings
// are counted separately.
constexpr std::size_t kLineFixed = 512;

// One event as a JSON object on one line.
void appendEvent(bf::tools::LineBuffer& out, bf::query::QueryEvent& e) {
  const std::string& text = e.Text();
  const std::string connId = e.ConnectionId();
  const auto& tags = e.Tags();
  std::size_t strings = e.Origin().size() + e.User().size() + e.Database().size() + e.ApplicationName().size() +
                        connId.size() + e.Action().size() + e.Verb().size() + e.Digest().size() + text.size() +
                        e.Error().size();
  std::size_t pieces = 10;
  for (const auto& t : tags) {
    strings += t.Name.size() + t.Value.size();
    pieces += 2;
  }
  char* o = out.reserve(kLineFixed + 4 * tags.size() + jsonStringBound(strings) + 2 * pieces);

  o = putLiteral(o, "{\"ts\":");
  o = putTimestamp(o, e.Timestamp());
  o = putField(o, ",\"duration_us\":", e.Duration().nanoseconds() / 1000);
  o = putField(o, ",\"origin\":", e.Origin());
  o = putField(o, ",\"user\":", e.User());
  o = putField(o, ",\"db\":", e.Database());
  o = putField(o, ",\"app\":", e.ApplicationName());
  o = putField(o, ",\"conn_id\":", connId);
  o = putField(o, ",\"action\":", e.Action());
  o = putField(o, ",\"verb\":", e.Verb());
  o = putLiteral(o, ",\"query_id\":\"");
  const std::uint64_t id = e.QueryID();
  for (int k = 0; k < 8; ++k) std::memcpy(o + 2 * k, &kHexPairs[2 * ((id >> (56 - 8 * k)) & 0xFF)], 2);
  o += 16;
  o = putField(o, "\",\"digest\":", e.Digest());
  o = putField(o, ",\"text\":", text);
  o = putField(o, ",\"rows\":", e.AffectedRows());
  o = putField(o, ",\"warnings\":", e.Warnings());
  o = putField(o, ",\"errors\":", e.Error());
  o = e.SlowQueryFlag() ? putLiteral(o, ",\"slow\":true") : putLiteral(o, ",\"slow\":false");
  o = e.IsCursorOp() ? putLiteral(o, ",\"cursor\":true") : putLiteral(o, ",\"cursor\":false");
  // What a gap in the capture took from the statement; present only when set.
  if (e.EndUnknown()) o = putLiteral(o, ",\"end_unknown\":true");
  if (e.TextCut()) o = putLiteral(o, ",\"text_cut\":true");
  if (e.RowsUnknown()) o = putLiteral(o, ",\"rows_unknown\":true");
  o = putLiteral(o, ",\"tags\":[");
  bool first = true;
  for (const auto& t : tags) {
    if (!first) *o++ = ',';
    first = false;
    *o++ = '[';
    o = writeJsonString(o, t.Name);
    *o++ = ',';
    o = writeJsonString(o, t.Value);
    *o++ = ']';
  }
  o = putLiteral(o, "]}\n");
  out.commit(o);
}


// Events held back and released in start order: an event is let go once
// the capture has moved more than the window past its start, since an event
// ends (and is decoded) after it starts.
class StartOrder {
public:
  StartOrder(bf::Duration window, bool live) : window_(window), live_(live) {}

  void push(bf::query::QueryEventPtr ev) {
    const bf::Time end = ev->Timestamp() + std::max(ev->Duration(), bf::Duration());
    if (end > mark_) mark_ = end;
    held_.push_back(std::move(ev));
    std::push_heap(held_.begin(), held_.end(), later);
  }
  /// Calls `out` with each event whose time has come (all with `all`).
  template <class F>
  void release(bool all, F&& out) {
    bf::Time mark = mark_;
    if (live_) mark = std::max(mark, bf::Time::now());
    while (!held_.empty() && (all || held_.front()->Timestamp() + window_ < mark || held_.size() > kMaxHeld)) {
      std::pop_heap(held_.begin(), held_.end(), later);
      bf::query::QueryEventPtr ev = std::move(held_.back());
      held_.pop_back();
      out(*ev);
    }
  }

private:
  // Bound on the events held: past it the earliest go, whatever their time.
  static constexpr std::size_t kMaxHeld = 1 << 20;
  static bool later(const bf::query::QueryEventPtr& a, const bf::query::QueryEventPtr& b) {
    return a->Timestamp() > b->Timestamp();
  }
  bf::Duration window_;
  bool live_;
  bf::Time mark_;
  std::vector<bf::query::QueryEventPtr> held_;
};

std::uint64_t parseCount(const std::string& text) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n == 0) fail(bf::format("invalid count %q", text));
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  bf::tools::InputOptions input;
  bool lineBuffered = isatty(STDOUT_FILENO) != 0;
  std::uint64_t maxCount = 0;
  bool byStart = false;
  double windowSec = 2;
  enum class TxLines { None, Explicit, All } transactions = TxLines::None;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) fail(bf::format("%s needs a value", name));
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("bf-query-events version %s\n", BF_VERSION);
      return 0;
    }
    if (a == "--idle-in-transaction-warn" && i + 1 < argc) {
      auto d = bf::Duration::parse(argv[++i]);
      if (!d || d->nanoseconds() < 0) fail("bad --idle-in-transaction-warn " + std::string(argv[i]));
      bf::query::SetIdleInTransactionWarn(*d);
      continue;
    }
    if (a == "--transactions" || a == "--transactions=all") {
      transactions = a == "--transactions" ? TxLines::Explicit : TxLines::All;
      continue;
    }
    if (a == "-l") {
      lineBuffered = true;
    } else if (a == "-c") {
      maxCount = parseCount(value("-c"));
    } else if (a == "--order") {
      const std::string v = value("--order");
      if (v != "start" && v != "end") fail(bf::format("invalid order %q (end or start)", v));
      byStart = v == "start";
    } else if (a == "--order-window") {
      const std::string v = value("--order-window");
      char* end = nullptr;
      windowSec = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != 0 || !(windowSec >= 0) || windowSec > 3600) fail(bf::format("invalid window %q", v));
    } else if (!input.parse(kTool, argc, argv, i)) {
      fail("unknown option " + a);
    }
  }

  // Room for several milliseconds of a busy capture, so that the decoder does
  // not wait on the printer while it naps.
  constexpr std::size_t kQueue = 16 * bf::query::kQueryEventsCapacity;
  bf::query::QueryEventQueue events(kQueue);
  bf::tools::CaptureRun capture(kTool, input, events);

  // Transactions come on a queue of their own, read by a printer of their own
  // (the decoders are made when the capture runs).
  std::shared_ptr<bf::query::QueueTransactionSink> txSink;
  bf::query::TransactionQueue* txEvents = nullptr;
  std::thread txPrinter;
  std::uint64_t txCount = 0;
  if (transactions != TxLines::None) {
    txSink = std::make_shared<bf::query::QueueTransactionSink>();
    txEvents = &txSink->queue();
    bf::query::SetTransactionEvents(txSink);
    // The tool's clock is the capture's: an idle gap is warned about when it ends.
    // Taken in batches, napping while there is none, like the events.
    txPrinter = std::thread([txEvents, &txCount, &capture, all = transactions == TxLines::All] {
      std::string out;
      std::deque<bf::query::TransactionRecord> batch;
      bool closed = false;
      while (!closed) {
        batch.clear();
        if (txEvents->tryRecvAll(batch, &closed) == 0) {
          if (!out.empty()) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
          }
          if (!closed) capture.naps().nap();
          continue;
        }
        for (const auto& r : batch) {
          if (r.kind == bf::query::TransactionRecord::Kind::Transaction) {
            ++txCount;
            if (r.implicit && !all) continue;
          }
          bf::tools::appendTransactionLine(out, r);
        }
        if (out.size() >= (1 << 16)) {
          std::fwrite(out.data(), 1, out.size(), stdout);
          out.clear();
        }
      }
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    });
  }


  std::uint64_t count = 0;
  std::thread printer([&] {
    // Events are taken and written in batches. While the queue is empty the
    // printer naps instead of waiting on it, so that the decoder neither
    // contends with it for the queue's lock on every event nor has to wake it.
    bf::tools::LineBuffer buf(1 << 17);
    std::deque<bf::query::QueryEventPtr> batch;
    StartOrder order(std::chrono::nanoseconds(static_cast<std::int64_t>(windowSec * 1e9)), capture.live());
    bool closed = false;
    auto flush = [&] {
      if (buf.empty()) return;
      std::fwrite(buf.data(), 1, buf.size(), stdout);
      buf.clear();
      if (lineBuffered) std::fflush(stdout);
    };
    auto write = [&](bf::query::QueryEvent& ev) {
      if (maxCount != 0 && count >= maxCount) return;
      appendEvent(buf, ev);
      ++count;
      if (lineBuffered || buf.size() >= (1 << 16)) flush();
      if (maxCount != 0 && count == maxCount) capture.stop();
    };
    while (!closed) {
      batch.clear();
      if (events.tryRecvAll(batch, &closed) == 0) {
        if (byStart) order.release(false, write);
        flush();
        if (!closed) capture.naps().nap();
        continue;
      }
      for (auto& ev : batch) {
        if (byStart)
          order.push(std::move(ev));
        else
          write(*ev);
      }
      if (byStart) order.release(false, write);
    }
    order.release(true, write);
    flush();
    std::fflush(stdout);
  });

  capture.run();
  const bf::capture::Stat& stats = capture.finalStats();
  const std::uint64_t duplicates = capture.duplicateSegments();
  const bool cut = !capture.captureError().empty();
  printer.join();
  if (txEvents) {
    txEvents->close();
    txPrinter.join();
  }

  std::fprintf(stderr, "events: %llu\nconnections: %llu\nencrypted connections: %llu\ndecode errors: %llu\n",
               static_cast<unsigned long long>(count), static_cast<unsigned long long>(capture.connections()),
               static_cast<unsigned long long>(capture.encryptedConnections()),
               static_cast<unsigned long long>(bf::pgsql::DecodeErrorCount()));
  std::fprintf(stderr, "encrypted connections not read: %llu\n",
               static_cast<unsigned long long>(capture.encryptedUnread()));
  if (capture.probing()) {
    const auto pc = capture.probeCounts();
    std::fprintf(stderr, "tls-probe connections: %llu\ntls-probe records: %llu\ntls-probe lost records: %llu\n",
                 static_cast<unsigned long long>(pc.connections), static_cast<unsigned long long>(pc.records),
                 static_cast<unsigned long long>(pc.lostRecords));
    std::fprintf(stderr, "tls-probe secrets: %llu\ntls-probe lost secrets: %llu\n",
                 static_cast<unsigned long long>(pc.secrets), static_cast<unsigned long long>(pc.lostSecrets));
  }
  std::fprintf(stderr, "duplicate segments: %llu\n", static_cast<unsigned long long>(duplicates));
  if (capture.keyLog()) {
    const auto& tlsCount = bf::tls::Counters();
    std::fprintf(stderr, "decrypted connections: %llu\nkey log lines skipped: %llu\n",
                 static_cast<unsigned long long>(tlsCount.decrypted.load()),
                 static_cast<unsigned long long>(capture.keyLog()->badLines()));
  }
  if (txEvents)
    std::fprintf(stderr, "transactions: %llu\nidle-in-transaction warnings: %llu\n",
                 static_cast<unsigned long long>(txCount),
                 static_cast<unsigned long long>(bf::query::IdleInTransactionWarnings()));
  // Frames the packet decoder could not use, by reason: a capture of a link
  // type it does not handle gives no events, and says so here.
  std::string rejected = std::to_string(stats.decodeErrTotal());
  if (!stats.DecodeErr.empty()) {
    rejected += " (";
    bool first = true;
    for (const auto& [name, n] : stats.DecodeErr) {
      if (!first) rejected += ", ";
      first = false;
      rejected += name + " " + std::to_string(n);
    }
    rejected += ")";
  }
  std::fprintf(stderr, "rejected frames: %s\n", rejected.c_str());
  // Frames cut by the snapshot length: used up to the cut, not rejected.
  std::fprintf(stderr, "cut frames: %llu\n", static_cast<unsigned long long>(stats.Cut));
  if (count == 0)
    for (const auto& line : capture.busiestPortLines()) std::fprintf(stderr, "%s\n", line.c_str());
  // A capture cut short has had its warning; like tcpdump, the run fails.
  return cut ? 1 : 0;
}
