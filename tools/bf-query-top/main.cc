// bf-query-top: runs the TCP sniffer and the PostgreSQL decoder over a capture
// file or a live device and shows the statements the server spends its time
// on: a table when the file ends, or a live view on a device; optionally an
// HTML report and a JSON document of the run.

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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture-input/capture_input.h"
#include "common/format.h"
#include "pgsql/decoder.h"
#include "top/html_report.h"
#include "top/json_report.h"
#include "top/live_view.h"
#include "top/transaction_lists.h"
#include "top/report_model.h"
#include "top/statement_stats.h"
#include "top/text_table.h"

namespace {

constexpr const char* kTool = "bf-query-top";

std::string usage() {
  return std::string("usage: bf-query-top ") + bf::tools::InputOptions::kUsage +
         "\n"
         "                    [--top N] [--sort total|calls|mean|p99|errors|rows] [--width N]\n"
         "                    [--fold] [--keep N] [--refresh SECONDS] [--html FILE] [--json FILE]\n"
         "\n"
         "Aggregates the query events per statement (query id, user and database, as\n"
         "pg_stat_statements does): calls, calls per second, total, mean, p50, p99 and max latency,\n"
         "rows, errors and the digest text.\n"
         "  FILE           prints the top N statements when the capture file ends; " +
         bf::tools::InputOptions::kFileHelp +
         "\n"
         "  --device NAME  a live view, redrawn every refresh; ? shows its keys: i interval or\n"
         "                 cumulative figures, t c m p e r sort, f fold, / filter, j k select,\n"
         "                 Enter details, x transactions, space pause, + - refresh interval,\n"
         "                 q quit\n"
         "  --top N        statements in the table (default 20)\n"
         "  --sort KEY     the first sort column (default total)\n"
         "  --width N      cut the table to N columns (default: the terminal's width, none in a pipe)\n"
         "  --fold         one row per statement, its users and databases folded together\n"
         "  --keep N       statements kept with exact figures (default 2000); the others, the\n"
         "                 least by total time, are summed in one row, so memory stays bounded\n"
         "  --refresh SEC  the live view's refresh interval (default 1)\n"
         "  --html FILE    writes a self-contained HTML report at the end\n"
         "  --json FILE    writes the same aggregate as JSON at the end\n"
         "Latencies are wire times, from the request's capture to the answer's. " +
         std::string(bf::top::kQuantileMethod) + ".\n";
}

[[noreturn]] void fail(const std::string& msg) {
  bf::tools::failInput(kTool, msg);
}

// Takes the whole text as a number or fails: for "10k" stoul stops after two characters, so used
// is 2 against a size of 3 and the option is refused. Text that throws leaves used at 0 and ends
// in the same message.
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

struct TermSize {
  std::size_t cols = 0;
  std::size_t rows = 24;
};

TermSize terminalSize(int fd) {
  TermSize t;
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0) {
    if (ws.ws_col > 0) t.cols = ws.ws_col;
    if (ws.ws_row > 0) t.rows = ws.ws_row;
  }
  return t;
}

// Keys read one at a time, without echo, while the live view runs; the
// terminal's settings come back when it ends.
class RawKeys {
public:
  RawKeys() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    // ISIG stays set, so Ctrl-C still raises SIGINT and ends the run through the capture's
    // handler.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // With both at 0 a read returns at once, even with nothing to read; the waiting is left to
    // poll() in wait().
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
      // poll() comes back at once for a hung-up input, so the time is slept here; otherwise the
      // view's loop would spin.
      if (p.revents & (POLLHUP | POLLERR)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return 0;
    }
    char c = 0;
    // An input at its end counts as readable but gives no bytes, as with /dev/null; the sleep
    // keeps the loop's pace there too.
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

std::string cutLine(const std::string& line, std::size_t width) {
  return width > 0 ? bf::top::terminalText(line, width) : line;
}

struct Options {
  bf::tools::InputOptions input;
  std::size_t topN = 20;
  std::size_t width = 0;
  bool widthGiven = false;
  bf::top::SortKey sort = bf::top::SortKey::Total;
  bool fold = false;
  std::size_t keep = bf::top::QueryAggregate::kDefaultKeep;
  double refreshSec = 1;
  std::string htmlPath, jsonPath;
};

// Takes argv[i] (and its value) when it is one of the tool's options.
bool parseOption(Options& o, int argc, char** argv, int& i) {
  const std::string a = argv[i];
  auto value = [&](const char* name) -> std::string {
    if (i + 1 >= argc) fail(bf::format("%s needs a value", name));
    return argv[++i];
  };
  if (a == "--top") {
    o.topN = parseCount("--top", value("--top"), 1);
  } else if (a == "--width") {
    o.width = parseCount("--width", value("--width"), 0);
    o.widthGiven = true;
  } else if (a == "--sort") {
    const std::string v = value("--sort");
    auto k = bf::top::parseSortKey(v);
    if (!k) fail(bf::format("invalid sort column %q", v));
    o.sort = *k;
  } else if (a == "--fold") {
    o.fold = true;
  } else if (a == "--keep") {
    o.keep = parseCount("--keep", value("--keep"), 1);
  } else if (a == "--refresh") {
    const std::string v = value("--refresh");
    char* end = nullptr;
    o.refreshSec = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != 0 || !(o.refreshSec >= bf::top::LiveView::kMinRefreshSec) ||
        o.refreshSec > bf::top::LiveView::kMaxRefreshSec)
      fail(bf::format("invalid refresh interval %q (0.5 to 10 seconds)", v));
  } else if (a == "--html") {
    o.htmlPath = value("--html");
  } else if (a == "--json") {
    o.jsonPath = value("--json");
  } else {
    return o.input.parse(kTool, argc, argv, i);
  }
  return true;
}

// The aggregates the counter thread feeds: the whole run's and the current
// interval's (taken and replaced at each refresh of the live view).
struct Aggregates {
  std::mutex mu;
  bf::top::QueryAggregate whole;
  bf::top::QueryAggregate interval;
  bool live = false;

  explicit Aggregates(std::size_t keep) : whole(keep), interval(keep, false) {}
};

// The live view on the terminal, until the capture ends or q is pressed.
void runLiveView(const Options& o, Aggregates& agg, bf::tools::CaptureRun& capture, std::atomic<bool>& over,
                 const bf::top::TransactionLists& transactions) {
  using Clock = std::chrono::steady_clock;
  const bool tty = isatty(STDOUT_FILENO) != 0;
  RawKeys keys;
  bf::top::LiveView view(o.sort, o.fold, o.refreshSec);
  // The transactions open now (against the wall clock) and the worst ended ones.
  view.addPanel('x', "transactions: open now, longest, longest idle in transaction, N+1 statements",
                [&transactions](std::size_t) {
                  return transactions.panelLines(bf::query::OpenTransactionRegistry().list(bf::Time::now(), 10));
                });
  if (tty) std::fputs("\x1b[?1049h\x1b[?25l", stdout);

  std::vector<bf::top::StatementRow> rows;
  bf::top::LiveStatus status;
  status.source = o.input.device;
  auto intervalStart = Clock::now();
  std::optional<bf::top::QueryAggregate> last;  // the last whole interval

  auto refresh = [&] {
    const auto now = Clock::now();
    std::lock_guard lock(agg.mu);
    const double took = std::chrono::duration<double>(now - intervalStart).count();
    // An interval is taken at each refresh; a key that asks for new rows
    // early keeps the interval going and shows the last whole one again.
    if (took >= view.refreshSec() * 0.5 || !last) {
      last.emplace(std::move(agg.interval));
      agg.interval = bf::top::QueryAggregate(o.keep, false);
      status.intervalSec = took;
      intervalStart = now;
    }
    const double secs = std::max(status.intervalSec, 0.001);
    if (view.mode() == bf::top::LiveView::Mode::Interval) {
      rows = last->top(bf::top::SortKey::Total, 0, view.fold());
      for (auto& r : rows) r.callsPerSec = static_cast<double>(r.calls) / secs;
      status.callsPerSec = static_cast<double>(last->calls()) / secs;
      status.eventsPerSec = static_cast<double>(last->events()) / secs;
    } else {
      rows = agg.whole.top(bf::top::SortKey::Total, 0, view.fold());
      const double period = agg.whole.periodSeconds();
      status.callsPerSec = period > 0 ? static_cast<double>(agg.whole.calls()) / period : 0;
      status.eventsPerSec = period > 0 ? static_cast<double>(agg.whole.events()) / period : 0;
    }
    status.keptStatements = agg.whole.statements();
    status.foldedStatements = agg.whole.foldedStatements();
  };
  auto draw = [&] {
    status.connectionsNow = capture.openConnections();
    status.connectionsSeen = capture.connections();
    status.encrypted = capture.encryptedUnread();
    status.decodeErrors = bf::pgsql::DecodeErrorCount();
    status.captureDrops = capture.captureDrops();
    const TermSize size = tty ? terminalSize(STDOUT_FILENO) : TermSize{};
    const std::size_t cols = o.widthGiven ? o.width : size.cols;
    const std::size_t lines = tty ? size.rows : 3 + o.topN;
    std::optional<bf::top::StatementRow> detail;
    if (view.detailsOpen() && view.selected()) {
      const auto& [action, id, user, db] = *view.selected();
      std::lock_guard lock(agg.mu);
      detail = view.fold() ? agg.whole.row(action, id) : agg.whole.row(action, id, user, db);
      if (!detail) detail = agg.whole.row(action, id);
    }
    const std::vector<std::string> screen = view.render(rows, detail, status, cols, lines);
    std::string text = tty ? "\x1b[H" : "";
    for (const auto& line : screen) text += line + (tty ? "\x1b[K\n" : "\n");
    if (tty) {
      // The last line ends without a line feed: a full screen must not scroll.
      if (!text.empty() && screen.size() >= lines) text.resize(text.size() - 1);
      text += "\x1b[J";
    } else {
      text += "\n";
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };

  auto next = Clock::now() + std::chrono::milliseconds(static_cast<int>(view.refreshSec() * 1000));
  refresh();
  draw();
  while (!over.load()) {
    if (Clock::now() >= next) {
      if (!view.paused()) refresh();
      draw();
      next = Clock::now() + std::chrono::milliseconds(static_cast<int>(view.refreshSec() * 1000));
    }
    const char c = keys.wait(50);
    bf::top::LiveView::Action act = bf::top::LiveView::Action::None;
    if (c != 0)
      act = view.key(c);
    else if (view.inEscape())
      act = view.escapeAlone();
    if (act == bf::top::LiveView::Action::Quit) {
      capture.stop();
      break;
    }
    if (act == bf::top::LiveView::Action::Refresh) {
      if (!view.paused()) refresh();
      draw();
    } else if (act == bf::top::LiveView::Action::Redraw) {
      draw();
    }
  }
  if (tty) std::fputs("\x1b[?25h\x1b[?1049l", stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("bf-query-top version %s\n", BF_VERSION);
      return 0;
    }
    if (!parseOption(o, argc, argv, i)) fail("unknown option " + a);
  }
  o.input.check(kTool);
  // The output files are opened before the capture, so that a bad path
  // fails at once rather than after a long run.
  std::ofstream htmlOut, jsonOut;
  if (!o.htmlPath.empty()) {
    htmlOut.open(o.htmlPath, std::ios::binary | std::ios::trunc);
    if (!htmlOut) fail(bf::format("cannot write %q: %s", o.htmlPath, std::strerror(errno)));
  }
  if (!o.jsonPath.empty()) {
    jsonOut.open(o.jsonPath, std::ios::binary | std::ios::trunc);
    if (!jsonOut) fail(bf::format("cannot write %q: %s", o.jsonPath, std::strerror(errno)));
  }

  constexpr std::size_t kQueue = 16 * bf::query::kQueryEventsCapacity;
  bf::query::QueryEventQueue events(kQueue);
  bf::tools::CaptureRun capture(kTool, o.input, events);

  Aggregates agg(o.keep);
  agg.live = capture.live();
  // The longest transactions, idle gaps and repeated statements (the
  // decoders are made when the capture runs).
  auto transactions = std::make_shared<bf::top::TransactionLists>();
  bf::query::SetTransactionEvents(transactions);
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
      std::lock_guard lock(agg.mu);
      for (auto& ev : batch) {
        agg.whole.add(*ev);
        if (agg.live) agg.interval.add(*ev);
      }
    }
  });

  std::atomic<bool> over{false};
  std::thread view;
  if (capture.live()) view = std::thread([&] { runLiveView(o, agg, capture, over, *transactions); });

  capture.run();
  counter.join();
  over.store(true);
  if (view.joinable()) view.join();

  // The final table, as the capture left it.
  const std::size_t cols =
      o.widthGiven ? o.width : (isatty(STDOUT_FILENO) ? terminalSize(STDOUT_FILENO).cols : 0);
  bf::top::RunInfo run;
  run.source = capture.live() ? "device " + o.input.device : o.input.file;
  run.bindings = o.input.binding;
  run.connections = capture.connections();
  run.encryptedConnections = capture.encryptedUnread();
  run.decodeErrors = bf::pgsql::DecodeErrorCount();
  run.captureDrops = capture.captureDrops();
  bf::top::QueryAggregate& aggregate = agg.whole;
  bf::top::Report report = bf::top::buildReport(aggregate, run, o.topN, o.fold);
  report.extraSections.push_back(transactions->htmlSection());
  std::string head = bf::format("%s: %d events, %d statements", run.source, report.events, report.statements.size());
  if (report.other) head += bf::format(" kept (%d folded away)", aggregate.foldedStatements());
  if (report.events > 0)
    head += bf::format(" over %.1f s from %s", report.periodSec, bf::top::formatUtcMillis(report.firstUnixMs));
  head += bf::format("; %d connections, %d encrypted not read, %d decode errors, %d capture drops", run.connections,
                     run.encryptedConnections, run.decodeErrors, run.captureDrops);
  // Frames cut by the snapshot length were used up to the cut: said apart.
  if (const std::uint32_t cutFrames = capture.finalStats().Cut) head += bf::format(", %d cut frames", cutFrames);
  std::vector<bf::top::StatementRow> rows = aggregate.top(o.sort, o.topN, o.fold);
  std::string out = cutLine(head, cols) + "\n" + bf::top::renderTable(rows, o.sort, cols);
  if (run.encryptedConnections > 0)
    out += cutLine(bf::format("%d encrypted connections (SSL/GSSAPI) were not read: their statements are missing",
                              run.encryptedConnections),
                   cols) +
           "\n";
  for (const auto& line : capture.busiestPortLines()) out += cutLine(line, cols) + "\n";
  for (const auto& line : transactions->textLines()) out += cutLine(line, cols) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);

  int rc = 0;
  if (htmlOut.is_open()) {
    htmlOut << bf::top::reportHtml(report);
    htmlOut.close();
    if (!htmlOut) {
      std::fprintf(stderr, "%s: cannot write %s\n", kTool, o.htmlPath.c_str());
      rc = 1;
    }
  }
  if (jsonOut.is_open()) {
    nlohmann::json doc = bf::top::reportJson(report);
    doc["transactions"] = transactions->json();
    jsonOut << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    jsonOut.close();
    if (!jsonOut) {
      std::fprintf(stderr, "%s: cannot write %s\n", kTool, o.jsonPath.c_str());
      rc = 1;
    }
  }
  return rc;
}
