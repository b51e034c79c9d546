// bf-query-events: runs the TCP sniffer and the PostgreSQL decoder over a capture
// file or a live device and prints every query event as one JSON object per line.

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bf-query-events/json_line.h"
#include "common/channel.h"
#include "common/format.h"
#include "log/log.h"
#include "pgsql/pgsql.h"
#include "tcp/netdevice.h"
#include "tcp/ps.h"
#include "tcp/sniffer.h"

namespace {

constexpr const char* kUsage =
    "usage: bf-query-events --binding HOST:PORT[,HOST:PORT...] [--capture-mode sync|async|auto]\n"
    "                       [--debug] (FILE | --device NAME)\n";

[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "bf-query-events: %s\n", msg.c_str());
  std::exit(2);
}

using bf::tools::appendJsonString;

// A literal piece of the line (a key with its punctuation), without strlen.
template <std::size_t N>
void appendLiteral(std::string& out, const char (&text)[N]) {
  out.append(text, N - 1);
}

template <class N>
void appendNumber(std::string& out, N v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// "2026-12-14T04:50:58.123456789Z": RFC 3339 in UTC with nanoseconds.
void appendTimestamp(std::string& out, bf::Time t) {
  std::int64_t ns = t.unixNanos();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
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
  char buf[40];
  auto put = [&buf](int at, std::int64_t v, int width) {
    for (int k = width - 1; k >= 0; --k) {
      buf[at + k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  buf[0] = '"';
  put(1, y, 4);
  buf[5] = '-';
  put(6, m, 2);
  buf[8] = '-';
  put(9, d, 2);
  buf[11] = 'T';
  put(12, rem / 3600, 2);
  buf[14] = ':';
  put(15, rem / 60 % 60, 2);
  buf[17] = ':';
  put(18, rem % 60, 2);
  buf[20] = '.';
  put(21, frac, 9);
  buf[30] = 'Z';
  buf[31] = '"';
  out.append(buf, 32);
}

// One event as a JSON object on one line.
void appendEvent(std::string& out, bf::query::QueryEvent& e) {
  appendLiteral(out, "{\"ts\":");
  appendTimestamp(out, e.Timestamp());
  appendLiteral(out, ",\"duration_us\":");
  appendNumber(out, e.Duration().nanoseconds() / 1000);
  appendLiteral(out, ",\"origin\":");
  appendJsonString(out, e.Origin());
  appendLiteral(out, ",\"user\":");
  appendJsonString(out, e.User());
  appendLiteral(out, ",\"db\":");
  appendJsonString(out, e.Database());
  appendLiteral(out, ",\"app\":");
  appendJsonString(out, e.ApplicationName());
  appendLiteral(out, ",\"conn_id\":");
  appendJsonString(out, e.ConnectionId());
  appendLiteral(out, ",\"action\":");
  appendJsonString(out, e.Action());
  appendLiteral(out, ",\"verb\":");
  appendJsonString(out, e.Verb());
  appendLiteral(out, ",\"query_id\":");
  out.push_back('"');
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back("0123456789abcdef"[(e.QueryID() >> shift) & 0xF]);
  out.push_back('"');
  appendLiteral(out, ",\"digest\":");
  appendJsonString(out, e.Digest());
  appendLiteral(out, ",\"text\":");
  appendJsonString(out, e.Text());
  appendLiteral(out, ",\"rows\":");
  appendNumber(out, e.AffectedRows());
  appendLiteral(out, ",\"warnings\":");
  appendNumber(out, e.Warnings());
  appendLiteral(out, ",\"errors\":");
  appendJsonString(out, e.Error());
  appendLiteral(out, ",\"slow\":");
  out += e.SlowQueryFlag() ? "true" : "false";
  appendLiteral(out, ",\"cursor\":");
  out += e.IsCursorOp() ? "true" : "false";
  appendLiteral(out, ",\"tags\":");
  out.push_back('[');
  bool first = true;
  for (const auto& t : e.Tags()) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    appendJsonString(out, t.Name);
    out.push_back(',');
    appendJsonString(out, t.Value);
    out.push_back(']');
  }
  out += "]}\n";
}

bf::tcp::TcpConnectionSniffer* gSniffer = nullptr;

}  // namespace

int main(int argc, char** argv) {
  std::string binding, device, file, mode = "sync";
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) fail(bf::format("%s needs a value", name));
      return argv[++i];
    };
    if (a == "--binding")
      binding = value("--binding");
    else if (a == "--device")
      device = value("--device");
    else if (a == "--capture-mode")
      mode = value("--capture-mode");
    else if (a == "--debug")
      debug = true;
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-')
      fail("unknown option " + a);
    else if (file.empty())
      file = a;
    else
      fail("only one capture file can be given");
  }
  if (binding.empty()) fail("--binding is required");
  if (file.empty() == device.empty()) fail("give either a capture file or --device");
  auto binds = bf::tcp::ParseBindings(binding, true);
  if (!binds) fail(bf::format("invalid binding %q", binding));
  auto capMode = bf::tcp::ParseCapSyncMode(mode);
  if (!capMode) fail(bf::format("invalid capture mode %q", mode));

  bf::log::UseStderr();
  bf::log::SetLevel(debug ? bf::log::DEBUG : bf::log::WARN);

  bf::tcp::SnifferSettings settings;
  settings.ipv6 = binds->RequiresIPv6() || !device.empty();
  settings.captureMode = *capMode;

  // Room for several milliseconds of a busy capture, so that the decoder does
  // not wait on the printer while it naps.
  constexpr std::size_t kQueue = 16 * bf::query::kQueryEventsCapacity;
  bf::query::QueryEventQueue events(kQueue);
  auto factory = bf::pgsql::PostgreSQLConnectionState::Factory(&events);

  bf::Result<std::unique_ptr<bf::tcp::TcpConnectionSniffer>> made = bf::Error("no capture source");
  if (!file.empty()) {
    made = bf::tcp::TcpConnectionSniffer::NewTcpDumpSniffer(file, binds->GetBinds(), settings, factory);
  } else {
    auto devices = bf::tcp::GetCaptureDevices(device, binds->GetBinds(), settings.ipv6, true);
    if (devices.empty()) fail(bf::format("device %q watches none of the bindings", device));
    made = bf::tcp::TcpConnectionSniffer::NewTcpConnectionSniffer(devices.front(), settings, factory);
  }
  if (!made) {
    std::string text = made.error().text();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    fail(text);
  }
  auto sniffer = std::move(*made);
  sniffer->syncMode = *capMode;

  bf::Channel<bf::tcp::ConnectionState> connEvents(64);
  sniffer->ConnectionEvent = &connEvents;
  std::uint64_t connections = 0, encrypted = 0;
  std::thread connCounter([&] {
    while (auto ev = connEvents.recv()) {
      if (*ev == bf::tcp::ConnOpenSyn || *ev == bf::tcp::ConnOpenNoSyn) ++connections;
      if (*ev == bf::tcp::ConnEncrypted) ++encrypted;
    }
  });

  std::uint64_t count = 0;
  std::thread printer([&] {
    // Events are taken and written in batches. While the queue is empty the
    // printer naps instead of waiting on it, so that the decoder neither
    // contends with it for the queue's lock on every event nor has to wake it.
    std::string buf;
    buf.reserve(1 << 17);
    std::deque<bf::query::QueryEventPtr> batch;
    bool closed = false;
    while (!closed) {
      batch.clear();
      if (events.tryRecvAll(batch, &closed) == 0) {
        if (!buf.empty()) {
          std::fwrite(buf.data(), 1, buf.size(), stdout);
          buf.clear();
        }
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      for (auto& ev : batch) {
        appendEvent(buf, *ev);
        ++count;
        if (buf.size() >= (1 << 16)) {
          std::fwrite(buf.data(), 1, buf.size(), stdout);
          buf.clear();
        }
      }
    }
    std::fwrite(buf.data(), 1, buf.size(), stdout);
    std::fflush(stdout);
  });

  if (!device.empty()) {
    gSniffer = sniffer.get();
    std::signal(SIGINT, [](int) {
      if (gSniffer) gSniffer->BreakLoop();
    });
    std::signal(SIGTERM, [](int) {
      if (gSniffer) gSniffer->BreakLoop();
    });
  }
  sniffer->Run(settings.maxConn);
  gSniffer = nullptr;
  sniffer.reset();
  events.close();
  printer.join();
  connEvents.close();
  connCounter.join();

  std::fprintf(stderr, "events: %llu\nconnections: %llu\nencrypted connections: %llu\ndecode errors: %llu\n",
               static_cast<unsigned long long>(count), static_cast<unsigned long long>(connections),
               static_cast<unsigned long long>(encrypted),
               static_cast<unsigned long long>(bf::pgsql::DecodeErrorCount()));
  return 0;
}
