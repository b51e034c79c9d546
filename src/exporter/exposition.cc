#include "exporter/exposition.h"

#include "exporter/exposition_writer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstdio>

namespace bf::exporter {

namespace {

constexpr std::array<std::string_view, kLatencyBands> kLe = {"0.0001", "0.0005", "0.001", "0.005", "0.01", "0.02",
                                                             "0.04",   "0.08",   "0.16",  "0.32",  "0.64", "1.0",
                                                             "2.5",    "5.0",    "10.0",  "30.0",  "60.0", "+Inf"};

void appendHex16(std::string& out, std::uint64_t v) {
  // Sixteen digits and snprintf's NUL, which is not appended. Zero padding keeps the width fixed:
  // 0xab becomes 00000000000000ab.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  out.append(buf, 16);
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8Length(std::string_view s) {
  // `s` must not be empty, since its first byte is read at once. That byte sets the length n and
  // min, the smallest code point that needs n bytes.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n;
  std::uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, and the loop below cannot read
  // past the view.
  if (s.size() < n) return 0;
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. Each further byte adds six bits, so E2 82 AC gives 0x2, 0x82, then 0x20AC.
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms (C0 AF decodes to 0x2F, below 0x80), values past the Unicode range, and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

using Writer = ExpositionWriter;

// Base names without "_total" or "_info": family() and the begin() calls add the suffixes.
constexpr std::string_view kCalls = "bf_pgsql_query_statement_calls";
constexpr std::string_view kSeconds = "bf_pgsql_query_statement_seconds";
constexpr std::string_view kRows = "bf_pgsql_query_statement_rows";
constexpr std::string_view kErrors = "bf_pgsql_query_statement_errors";
constexpr std::string_view kWarnings = "bf_pgsql_query_statement_warnings";
constexpr std::string_view kLatency = "bf_pgsql_query_statement_duration_seconds";
constexpr std::string_view kDigest = "bf_pgsql_query_statement_digest";

// The labels of one statement series; "other" has only its query_id.
// Encrypted connections nobody read: those the wire gave up as encrypted
// less those the TLS probes read; and, with the probes on, what they read and
// what the kernel's ring lost.
void writeEncryptedUnread(Writer& w, const AgentHealth& health) {
  std::uint64_t encrypted = 0;
  for (const auto& d : health.devices) encrypted += d.encrypted;
  const std::uint64_t read = health.tlsProbe ? health.tlsProbeConnections : 0;
  w.family("bf_pgsql_query_encrypted_unread_connections", "gauge",
           "Encrypted client connections whose statements were not read (neither on the wire nor by the TLS "
           "probes).");
  w.plain("bf_pgsql_query_encrypted_unread_connections", "", encrypted > read ? encrypted - read : 0);
  if (!health.tlsProbe) return;
  w.family("bf_pgsql_query_tls_probe_connections", "counter", "TLS connections read through the probes.");
  w.plain("bf_pgsql_query_tls_probe_connections", "_total", health.tlsProbeConnections);
  w.family("bf_pgsql_query_tls_probe_lost_records", "counter",
           "Records of the TLS probes lost because the kernel's ring buffer (for session secrets, every slot) was "
           "full.");
  w.plain("bf_pgsql_query_tls_probe_lost_records", "_total", health.tlsProbeLostRecords);
}

// The labels of one statement series; "other" has only its query_id.
void statementLabels(Writer& w, const StatementSeries* s, std::string& idBuf) {
  // A null series stands for "other". It still writes all four label names, so samples of one
  // family have the same set; Prometheus treats an empty label as absent.
  if (s == nullptr) {
    w.rawLabel("query_id", "other");
    w.rawLabel("db", "");
    w.rawLabel("user", "");
    w.rawLabel("verb", "");
    return;
  }
  // The caller's buffer is reused from series to series, so it must be cleared first.
  idBuf.clear();
  appendHex16(idBuf, s->queryId);
  w.rawLabel("query_id", idBuf);
  w.label("db", s->db);
  w.label("user", s->user);
  w.label("verb", s->verb);
}

// bf_pgsql_query_build_info and the standard process_* families.
void writeBuildAndProcess(Writer& w, const AgentHealth& health) {
  if (!health.version.empty()) {
    w.family("bf_pgsql_query_build", "info", "The agent's version and how it was built.");
    w.begin("bf_pgsql_query_build", "_info");
    w.label("version", health.version);
#if defined(__clang__)
    w.label("compiler", "clang " __clang_version__);
#elif defined(__GNUC__)
    w.label("compiler", "gcc " __VERSION__);
#endif
    w.valueUint(1);
  }
  if (!health.process) return;
  const ProcessStats& p = *health.process;
  std::string& out = w.out();
  const auto number = [&](double v) {
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
    out += '\n';
  };
  w.family("process_cpu_seconds", "counter", "Total user and system CPU time spent in seconds.");
  out += "process_cpu_seconds_total ";
  number(p.cpuSeconds);
  w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.plain("process_resident_memory_bytes", "", p.residentBytes);
  w.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  w.plain("process_virtual_memory_bytes", "", p.virtualBytes);
  w.family("process_open_fds", "gauge", "Number of open file descriptors.");
  w.plain("process_open_fds", "", p.openFds);
  if (p.maxFds > 0) {
    w.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    w.plain("process_max_fds", "", p.maxFds);
  }
  w.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  out += "process_start_time_seconds ";
  number(p.startTimeSeconds);
}

}  // namespace

ExpositionFormat NegotiateFormat(std::string_view accept) {
  // -1 means that no range named the format, which differs from an explicit q=0.
  double bestText = -1;
  double bestOm = -1;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    // With no comma left, find() gives npos and substr() takes the whole rest. The parameters
    // below are split the same way.
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const std::size_t semi = range.find(';');
    std::string_view type = range.substr(0, semi);
    std::string_view params = semi == std::string_view::npos ? std::string_view() : range.substr(semi + 1);
    const auto trim = [](std::string_view v) {
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      return v;
    };
    type = trim(type);
    double q = 1;
    while (!params.empty()) {
      const std::size_t s = params.find(';');
      const std::string_view p = trim(params.substr(0, s));
      params = s == std::string_view::npos ? std::string_view() : params.substr(s + 1);
      // A bare "q=" is skipped and leaves the weight at 1.
      if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
        // strtod needs a terminated string, hence the copy. Text that is not a number gives 0.
        q = std::strtod(std::string(p.substr(2)).c_str(), nullptr);
      }
    }
    if (type == "application/openmetrics-text") {
      bestOm = std::max(bestOm, q);
    } else if (type == "text/plain" || type == "*/*" || type == "text/*") {
      bestText = std::max(bestText, q);
    }
  }
  // A tie goes to OpenMetrics: weights 0.5 and 0.5 select it, 0.4 against 0.5 does not. With q=0,
  // or an empty header, the text format is used.
  return bestOm > 0 && bestOm >= bestText ? ExpositionFormat::OpenMetrics : ExpositionFormat::Text004;
}

std::string_view ContentType(ExpositionFormat format) {
  // Must be given the same format as WriteExposition, since a scraper chooses its parser by this
  // type.
  return format == ExpositionFormat::OpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                                 : "text/plain; version=0.0.4; charset=utf-8";
}

void AppendLabelValue(std::string& out, std::string_view v) {
  while (!v.empty()) {
    const unsigned char c = static_cast<unsigned char>(v[0]);
    if (c < 0x80) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c < 0x20 || c == 0x7F) {
        out += ' ';
      } else {
        out += static_cast<char>(c);
      }
      v.remove_prefix(1);
      continue;
    }
    const std::size_t n = utf8Length(v);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      v.remove_prefix(1);
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(v[1]) <= 0x9F) {
      // A C1 control (U+0080..U+009F): shown escaped, as \u0080..\u009f (the
      // backslash itself escaped, so the stored value holds the six
      // characters), never raw for a terminal or a browser to act on.
      static constexpr char kHex[] = "0123456789abcdef";
      const unsigned cp = static_cast<unsigned char>(v[1]);
      out += "\\\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
      v.remove_prefix(2);
    } else {
      out.append(v.data(), n);
      v.remove_prefix(n);
    }
  }
}

void WriteExposition(ExpositionFormat format, const StatementSnapshot& snap, std::size_t maxSeries,
                     const AgentHealth& health, std::string& out) {
  Writer w(format, out);
  std::string id;
  const bool withOther = snap.other != StatementCounters{};
  // Every series, then "other" when it holds anything.
  const auto each = [&](auto&& fn) {
    for (const auto& s : snap.series) fn(&s, s.counters);
    if (withOther) fn(nullptr, snap.other);
  };
  const auto counterFamily = [&](std::string_view name, std::string_view help, auto value) {
    w.family(name, "counter", help);
    each([&](const StatementSeries* s, const StatementCounters& c) {
      w.begin(name, "_total");
      statementLabels(w, s, id);
      value(c);
    });
  };

  counterFamily(kCalls, "Executions of the statement since the agent started.",
                [&](const StatementCounters& c) { w.valueUint(c.calls); });
  counterFamily(kSeconds, "Total response time of the statement's executions, in seconds.",
                [&](const StatementCounters& c) { w.valueSeconds(c.durationNs); });
  counterFamily(kRows, "Rows returned or changed by the statement.",
                [&](const StatementCounters& c) { w.valueUint(c.rows); });
  counterFamily(kErrors, "Executions of the statement that ended with an error.",
                [&](const StatementCounters& c) { w.valueUint(c.errors); });
  counterFamily(kWarnings, "Warnings the server returned for the statement.",
                [&](const StatementCounters& c) { w.valueUint(c.warnings); });

  w.family(kLatency, "histogram", "Response time of the statement's executions, in seconds.");
  each([&](const StatementSeries* s, const StatementCounters& c) {
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kLatencyBands; ++b) {
      cumulative += c.bands[b];
      w.begin(kLatency, "_bucket");
      statementLabels(w, s, id);
      w.rawLabel("le", kLe[b]);
      w.valueUint(cumulative);
    }
    w.begin(kLatency, "_sum");
    statementLabels(w, s, id);
    w.valueSeconds(c.durationNs);
    w.begin(kLatency, "_count");
    statementLabels(w, s, id);
    w.valueUint(cumulative);
  });

  // One digest per query id (several series may share it).
  w.family(kDigest, "info", "The normalised text of each statement that has series of its own.");
  for (std::size_t i = 0; i < snap.series.size(); ++i) {
    const auto& s = snap.series[i];
    if (i > 0 && snap.series[i - 1].queryId == s.queryId) continue;
    w.begin(kDigest, "_info");
    id.clear();
    appendHex16(id, s.queryId);
    w.rawLabel("query_id", id);
    w.label("digest", s.digest);
    w.valueUint(1);
  }

  w.family("bf_pgsql_query_sqlstate_errors", "counter",
           "Errors the server returned, by SQLSTATE code, database and user.");
  for (const auto& [key, count] : snap.sqlstates) {
    w.begin("bf_pgsql_query_sqlstate_errors", "_total");
    w.label("sqlstate", key.code);
    w.label("db", key.db);
    w.label("user", key.user);
    w.valueUint(count);
  }

  w.family("bf_pgsql_query_statement_series", "gauge", "Statements that have series of their own.");
  w.plain("bf_pgsql_query_statement_series", "", snap.series.size());
  w.family("bf_pgsql_query_statement_series_limit", "gauge",
           "The most statements that keep series of their own (metrics-max-queries).");
  w.plain("bf_pgsql_query_statement_series_limit", "", maxSeries);
  w.family("bf_pgsql_query_statement_evictions", "counter",
           "Statements whose series were folded into the other series to make room.");
  w.plain("bf_pgsql_query_statement_evictions", "_total", snap.evictions);
  w.family("bf_pgsql_query_events", "counter", "Query events received by the metrics endpoint.");
  w.plain("bf_pgsql_query_events", "_total", snap.events);

  w.family("bf_pgsql_query_dropped_events", "counter",
           "Query events a lagging consumer lost, by consumer.");
  for (const auto& [queue, drops] : health.queueDrops) {
    w.begin("bf_pgsql_query_dropped_events", "_total");
    w.label("consumer", queue);
    w.valueUint(drops);
  }

  const auto deviceFamily = [&](std::string_view name, std::string_view type, std::string_view help,
                                std::uint64_t DeviceHealth::*field) {
    w.family(name, type, help);
    for (const auto& d : health.devices) {
      w.begin(name, type == "counter" ? "_total" : "");
      w.label("device", d.device);
      w.valueUint(d.*field);
    }
  };
  deviceFamily("bf_pgsql_query_capture_received_packets", "counter", "Packets the capture library received.",
               &DeviceHealth::received);
  deviceFamily("bf_pgsql_query_capture_dropped_packets", "counter",
               "Packets the capture library dropped for want of buffer space.", &DeviceHealth::dropped);
  deviceFamily("bf_pgsql_query_capture_interface_dropped_packets", "counter",
               "Packets the network interface dropped.", &DeviceHealth::ifDropped);
  w.family("bf_pgsql_query_capture_decode_errors", "counter", "Captured frames that could not be decoded, by reason.");
  for (const auto& d : health.devices) {
    for (const auto& [status, count] : d.decodeErrors) {
      w.begin("bf_pgsql_query_capture_decode_errors", "_total");
      w.label("device", d.device);
      w.label("status", status);
      w.valueUint(count);
    }
  }
  deviceFamily("bf_pgsql_query_capture_cut_frames", "counter",
               "Captured frames cut by the snapshot length, used up to the cut (not decode errors).",
               &DeviceHealth::cut);
  deviceFamily("bf_pgsql_query_tracked_connections", "gauge", "Client connections tracked now.",
               &DeviceHealth::tracked);
  deviceFamily("bf_pgsql_query_encrypted_connections", "counter",
               "Client connections that turned to TLS and are no longer decoded.", &DeviceHealth::encrypted);

  writeEncryptedUnread(w, health);

  w.family("bf_pgsql_query_stream_memory_drops", "counter",
           "Connections whose buffered payload was dropped to keep within stream-memory-limit.");
  w.plain("bf_pgsql_query_stream_memory_drops", "_total", health.streamMemoryDrops);

  w.family("bf_pgsql_query_digest_level", "gauge", "How coarse digests are made to keep their number down (0 = normal).");
  w.plain("bf_pgsql_query_digest_level", "", static_cast<std::uint64_t>(std::max(health.digestLevel, 0)));

  writeBuildAndProcess(w, health);

  if (format == ExpositionFormat::OpenMetrics) out += "# EOF\n";
}

}  // namespace bf::exporter
