// bf-query-events: runs the TCP sniffer and the PostgreSQL decoder over a capture
// file or a live device and prints every query event as one JSON object per line.

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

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

// JSON text of a string. Runs of plain ASCII are copied at once; invalid UTF-8
// becomes U+FFFD so that every line stays valid JSON.
void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j < n && p[j] >= 0x20 && p[j] < 0x80 && p[j] != '"' && p[j] != '\\') ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence: copied when well formed.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok &&
        ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (ok) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out.push_back('"');
}

void appendKey(std::string& out, const char* key) {
  if (out.back() != '{') out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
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
  out.push_back('{');
  appendKey(out, "ts");
  appendTimestamp(out, e.Timestamp());
  appendKey(out, "duration_us");
  appendNumber(out, e.Duration().nanoseconds() / 1000);
  appendKey(out, "origin");
  appendJsonString(out, e.Origin());
  appendKey(out, "user");
  appendJsonString(out, e.User());
  appendKey(out, "db");
  appendJsonString(out, e.Database());
  appendKey(out, "app");
  appendJsonString(out, e.ApplicationName());
  appendKey(out, "conn_id");
  appendJsonString(out, e.ConnectionId());
  appendKey(out, "action");
  appendJsonString(out, e.Action());
  appendKey(out, "verb");
  appendJsonString(out, e.Verb());
  appendKey(out, "query_id");
  out.push_back('"');
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back("0123456789abcdef"[(e.QueryID() >> shift) & 0xF]);
  out.push_back('"');
  appendKey(out, "digest");
  appendJsonString(out, e.Digest());
  appendKey(out, "text");
  appendJsonString(out, e.Text());
  appendKey(out, "rows");
  appendNumber(out, e.AffectedRows());
  appendKey(out, "warnings");
  appendNumber(out, e.Warnings());
  appendKey(out, "errors");
  appendJsonString(out, e.Error());
  appendKey(out, "slow");
  out += e.SlowQueryFlag() ? "true" : "false";
  appendKey(out, "cursor");
  out += e.IsCursorOp() ? "true" : "false";
  appendKey(out, "tags");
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
    std::vector<bf::query::QueryEventPtr> batch;
    batch.reserve(kQueue);
    bool closed = false;
    while (!closed) {
      batch.clear();
      if (events.tryRecvMany(batch, kQueue, &closed) == 0) {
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
