// bf-query-events: runs the TCP sniffer and the PostgreSQL decoder over a capture
// file or a live device and prints every query event as one JSON object per line.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

std::string hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

nlohmann::json toJson(bf::query::QueryEvent& e) {
  nlohmann::json tags = nlohmann::json::array();
  for (const auto& t : e.Tags()) tags.push_back({t.Name, t.Value});
  nlohmann::json j;
  j["ts"] = e.Timestamp().rfc3339Nano();
  j["duration_us"] = e.Duration().nanoseconds() / 1000;
  j["origin"] = e.Origin();
  j["user"] = e.User();
  j["db"] = e.Database();
  j["app"] = e.ApplicationName();
  j["conn_id"] = e.ConnectionId();
  j["action"] = e.Action();
  j["verb"] = e.Verb();
  j["query_id"] = hex16(e.QueryID());
  j["digest"] = e.Digest();
  j["text"] = e.Text();
  j["rows"] = e.AffectedRows();
  j["warnings"] = e.Warnings();
  j["errors"] = e.Error();
  j["slow"] = e.SlowQueryFlag();
  j["cursor"] = e.IsCursorOp();
  j["tags"] = std::move(tags);
  return j;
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

  bf::query::QueryEventQueue events(bf::query::kQueryEventsCapacity);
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
    std::string line;
    while (auto ev = events.recv()) {
      line = toJson(**ev).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), stdout);
      ++count;
    }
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
