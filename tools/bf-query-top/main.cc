// bf-query-top: runs the TCP sniffer and the PostgreSQL decoder over a capture
// file or a live device and shows the statements the server spends its time
// on: a table when the file ends, or a table redrawn every second on a
// device; optionally an HTML report and a JSON document of the run.

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "capture-input/capture_input.h"
#include "common/format.h"
#include "pgsql/decoder.h"
#include "top/html_report.h"
#include "top/json_report.h"
#include "top/report_model.h"
#include "top/statement_stats.h"
#include "top/text_table.h"

namespace {

constexpr const char* kTool = "bf-query-top";

std::string usage() {
  return std::string("usage: bf-query-top ") + bf::tools::InputOptions::kUsage +
         "\n"
         "                    [--top N] [--sort total|calls|mean|p99|errors|rows] [--width N]\n"
         "                    [--html FILE] [--json FILE]\n"
         "\n"
         "Aggregates the query events per statement (query id): calls, calls per second, total,\n"
         "mean, p50, p99 and max latency, rows, errors and the digest text.\n"
         "  FILE           prints the top N statements when the capture file ends\n"
         "  --device NAME  redraws the table every second; keys: t total, c calls, m mean,\n"
         "                 p p99, e errors, r rows (sort column), q quit. Calls and events per\n"
         "                 second there are over the last 5 seconds.\n"
         "  --top N        statements in the table (default 20)\n"
         "  --sort KEY     the first sort column (default total)\n"
         "  --width N      cut the table to N columns (default: the terminal's width, none in a pipe)\n"
         "  --html FILE    writes a self-contained HTML report at the end\n"
         "  --json FILE    writes the same aggregate as JSON at the end\n"
         "Latencies are wire times, from the request's capture to the answer's. " +
         std::string(bf::top::kQuantileMethod) + ".\n";
}

[[noreturn]] void fail(const std::string& msg) {
  bf::tools::failInput(kTool, msg);
}

std::size_t parseCount(const std::string& name, const std::string& text, std::size_t min) {
  std::size_t n = 0;
  std::size_t used = 0;
  try {
    n = std::stoul(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || n < min) fail(bf::format("invalid %s %q", name, text));
  return n;
}

std::size_t terminalColumns(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

std::size_t terminalRows(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 24;
}

// Keys read one at a time, without echo, while the live view runs; the
// terminal's settings come back when it ends.
class RawKeys {
public:
  RawKeys() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawKeys() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawKeys(const RawKeys&) = delete;
  RawKeys& operator=(const RawKeys&) = delete;

  /// A key pressed within `ms` milliseconds, or 0.
  char wait(int ms) const {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0 || (p.revents & POLLIN) == 0) {
      if (p.revents & (POLLHUP | POLLERR)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return 0;
    }
    char c = 0;
    if (read(STDIN_FILENO, &c, 1) != 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return 0;
    }
    return c;
  }

private:
  termios saved_{};
  bool active_ = false;
};

// Rates over the last few seconds from counts taken once a second.
class WindowRates {
public:
  static constexpr double kWindowSec = 5;
  using Key = std::pair<char, std::uint64_t>;

  void take(std::chrono::steady_clock::time_point now, std::uint64_t events,
            const std::vector<std::tuple<char, std::uint64_t, std::uint64_t>>& calls) {
    Snapshot s{now, events, {}};
    for (const auto& [action, id, n] : calls) s.calls[{action, id}] = n;
    history_.push_back(std::move(s));
    while (history_.size() > 2 &&
           std::chrono::duration<double>(now - history_[1].at).count() >= kWindowSec)
      history_.pop_front();
  }
  double seconds() const {
    if (history_.size() < 2) return 0;
    return std::chrono::duration<double>(history_.back().at - history_.front().at).count();
  }
  double eventsPerSec() const {
    const double s = seconds();
    return s > 0 ? static_cast<double>(history_.back().events - history_.front().events) / s : 0;
  }
  double callsPerSec(char action, std::uint64_t id) const {
    const double s = seconds();
    if (s <= 0) return 0;
    auto now = history_.back().calls.find({action, id});
    if (now == history_.back().calls.end()) return 0;
    auto then = history_.front().calls.find({action, id});
    const std::uint64_t before = then == history_.front().calls.end() ? 0 : then->second;
    return static_cast<double>(now->second - before) / s;
  }

private:
  struct Snapshot {
    std::chrono::steady_clock::time_point at;
    std::uint64_t events;
    std::map<Key, std::uint64_t> calls;
  };
  std::deque<Snapshot> history_;
};

std::string cutLine(const std::string& line, std::size_t width) {
  return width > 0 ? bf::top::terminalText(line, width) : line;
}

}  // namespace

int main(int argc, char** argv) {
  bf::tools::InputOptions input;
  std::size_t topN = 20;
  std::size_t width = 0;
  bool widthGiven = false;
  bf::top::SortKey sort = bf::top::SortKey::Total;
  std::string htmlPath, jsonPath;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) fail(bf::format("%s needs a value", name));
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("bf-query-top version %s\n", BF_VERSION);
      return 0;
    }
    if (a == "--top") {
      topN = parseCount("--top", value("--top"), 1);
    } else if (a == "--width") {
      width = parseCount("--width", value("--width"), 0);
      widthGiven = true;
    } else if (a == "--sort") {
      const std::string v = value("--sort");
      auto k = bf::top::parseSortKey(v);
      if (!k) fail(bf::format("invalid sort column %q", v));
      sort = *k;
    } else if (a == "--html") {
      htmlPath = value("--html");
    } else if (a == "--json") {
      jsonPath = value("--json");
    } else if (!input.parse(kTool, argc, argv, i)) {
      fail("unknown option " + a);
    }
  }
  input.check(kTool);
  // The output files are opened before the capture, so that a bad path
  // fails at once rather than after a long run.
  std::ofstream htmlOut, jsonOut;
  if (!htmlPath.empty()) {
    htmlOut.open(htmlPath, std::ios::binary | std::ios::trunc);
    if (!htmlOut) fail(bf::format("cannot write %q: %s", htmlPath, std::strerror(errno)));
  }
  if (!jsonPath.empty()) {
    jsonOut.open(jsonPath, std::ios::binary | std::ios::trunc);
    if (!jsonOut) fail(bf::format("cannot write %q: %s", jsonPath, std::strerror(errno)));
  }

  constexpr std::size_t kQueue = 16 * bf::query::kQueryEventsCapacity;
  bf::query::QueryEventQueue events(kQueue);
  bf::tools::CaptureRun capture(kTool, input, events);

  std::mutex mu;  // guards aggregate
  bf::top::QueryAggregate aggregate;
  std::thread counter([&] {
    // Events are taken in batches and counted under one lock per batch;
    // while the queue is empty the counter naps, as the event tool's printer does.
    std::deque<bf::query::QueryEventPtr> batch;
    bool closed = false;
    while (!closed) {
      batch.clear();
      if (events.tryRecvAll(batch, &closed) == 0) {
        if (!closed) capture.naps().nap();
        continue;
      }
      std::lock_guard lock(mu);
      for (auto& ev : batch) aggregate.add(*ev);
    }
  });

  std::atomic<bool> over{false};
  std::thread view;
  if (capture.live()) {
    view = std::thread([&] {
      const bool tty = isatty(STDOUT_FILENO) != 0;
      RawKeys keys;
      WindowRates rates;
      if (tty) std::fputs("\x1b[?1049h\x1b[?25l", stdout);
      auto draw = [&] {
        const std::size_t cols = widthGiven ? width : (tty ? terminalColumns(STDOUT_FILENO) : 0);
        std::vector<bf::top::StatementRow> rows;
        std::uint64_t eventsSeen = 0;
        {
          std::lock_guard lock(mu);
          eventsSeen = aggregate.events();
          rates.take(std::chrono::steady_clock::now(), eventsSeen, aggregate.callCounts());
          std::size_t n = topN;
          if (tty) {
            const std::size_t room = terminalRows(STDOUT_FILENO);
            n = std::min(n, room > 4 ? room - 4 : 1);
          }
          rows = aggregate.top(sort, n);
        }
        for (auto& r : rows) r.callsPerSec = rates.callsPerSec(r.action.empty() ? 0 : r.action[0], r.queryId);
        std::string screen = tty ? "\x1b[H" : "";
        const std::string header =
            bf::format("bf-query-top | %s | events/s %.1f | connections %d | decode errors %d | capture drops %d | sort %s",
                       input.device, rates.eventsPerSec(), capture.connections(), bf::pgsql::DecodeErrorCount(),
                       capture.captureDrops(), std::string(bf::top::sortKeyName(sort)));
        const std::string keysLine = "keys: t total, c calls, m mean, p p99, e errors, r rows (sort); q quit";
        const std::string eol = tty ? "\x1b[K\n" : "\n";
        screen += cutLine(header, cols) + eol + cutLine(keysLine, cols) + eol + eol;
        const std::string table = bf::top::renderTable(rows, sort, cols);
        std::size_t at = 0;
        while (at < table.size()) {
          const std::size_t nl = table.find('\n', at);
          screen += table.substr(at, nl - at) + eol;
          at = nl + 1;
        }
        screen += tty ? "\x1b[J" : "\n";
        std::fwrite(screen.data(), 1, screen.size(), stdout);
        std::fflush(stdout);
      };
      auto next = std::chrono::steady_clock::now();
      while (!over.load()) {
        if (std::chrono::steady_clock::now() >= next) {
          draw();
          next += std::chrono::seconds(1);
        }
        const char c = keys.wait(100);
        if (c == 'q' || c == 'Q') {
          capture.stop();
          break;
        }
        const char* const kKeys = "tcmper";
        const bf::top::SortKey kSorts[] = {bf::top::SortKey::Total, bf::top::SortKey::Calls, bf::top::SortKey::Mean,
                                           bf::top::SortKey::P99,   bf::top::SortKey::Errors, bf::top::SortKey::Rows};
        if (c != 0) {
          if (const char* k = std::strchr(kKeys, c)) {
            sort = kSorts[k - kKeys];
            draw();
          }
        }
      }
      if (tty) std::fputs("\x1b[?25h\x1b[?1049l", stdout);
      std::fflush(stdout);
    });
  }

  capture.run();
  counter.join();
  over.store(true);
  if (view.joinable()) view.join();

  // The final table, as the capture left it.
  const std::size_t cols = widthGiven ? width : (isatty(STDOUT_FILENO) ? terminalColumns(STDOUT_FILENO) : 0);
  bf::top::RunInfo run;
  run.source = capture.live() ? "device " + input.device : input.file;
  run.bindings = input.binding;
  run.connections = capture.connections();
  run.encryptedConnections = capture.encryptedConnections();
  run.decodeErrors = bf::pgsql::DecodeErrorCount();
  run.captureDrops = capture.captureDrops();
  const bf::top::Report report = bf::top::buildReport(aggregate, run, topN);
  std::string head = bf::format("%s: %d events, %d statements", run.source, report.events, report.statements.size());
  if (report.events > 0)
    head += bf::format(" over %.1f s from %s", report.periodSec, bf::top::formatUtcMillis(report.firstUnixMs));
  head += bf::format("; %d connections, %d decode errors, %d capture drops", run.connections, run.decodeErrors,
                     run.captureDrops);
  // Frames cut by the snapshot length were used up to the cut: said apart.
  if (const std::uint32_t cutFrames = capture.finalStats().Cut) head += bf::format(", %d cut frames", cutFrames);
  std::vector<bf::top::StatementRow> rows = aggregate.top(sort, topN);
  const std::string out = cutLine(head, cols) + "\n" + bf::top::renderTable(rows, sort, cols);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);

  int rc = 0;
  if (htmlOut.is_open()) {
    htmlOut << bf::top::reportHtml(report);
    htmlOut.close();
    if (!htmlOut) {
      std::fprintf(stderr, "%s: cannot write %s\n", kTool, htmlPath.c_str());
      rc = 1;
    }
  }
  if (jsonOut.is_open()) {
    jsonOut << bf::top::reportJsonText(report);
    jsonOut.close();
    if (!jsonOut) {
      std::fprintf(stderr, "%s: cannot write %s\n", kTool, jsonPath.c_str());
      rc = 1;
    }
  }
  return rc;
}
