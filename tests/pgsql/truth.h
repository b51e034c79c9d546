#pragma once

// Shared by the capture and live tests: runs the real sniffer and decoder over a
// capture file and compares the events with the server's statement log.

#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pgsql/decoder.h"
#include "support/csv.h"
#include "tcp/sniffer.h"

namespace bf::pgsql::testing {

using Row = std::map<std::string, std::string>;

// RFC 4180 CSV with a header line.
inline std::vector<Row> readCsv(const std::string& path) {
  return bf::testing::readCsvWithHeader(path);
}

// What a decoder knew about its session at the end of each response.
struct Session {
  std::string origin, user, database, app;
  std::uint32_t pid = 0;
  bool encrypted = false;
};

// Forwards to a real decoder and snapshots the session it decoded.
class Recorder final : public tcp::TcpConnectionHandler {
public:
  Recorder(query::QueryEventQueue* q, std::map<std::string, Session>* sessions, std::mutex* mu,
           std::shared_ptr<tls::KeyLog> keyLog = nullptr)
      : dec_(q, std::move(keyLog)), sessions_(sessions), mu_(mu) {}
  void OnClear() override { dec_.OnClear(); }
  void OnServerGone() override { dec_.OnServerGone(); }
  void OnConninfo(const tcp::MetricAgentData& d) override { dec_.OnConninfo(d); }
  tcp::DecoderResponse OnRequest(Time ts, tcp::TcpReader* r) override {
    auto res = dec_.OnRequest(ts, r);
    snapshot();
    return res;
  }
  void OnReset() override { dec_.OnReset(); }
  tcp::DecoderResponse OnResponse(Time ts, tcp::TcpReader* r) override {
    auto res = dec_.OnResponse(ts, r);
    snapshot();
    return res;
  }

private:
  void snapshot() {
    if (dec_.origin().empty()) return;
    std::lock_guard<std::mutex> lock(*mu_);
    Session& s = (*sessions_)[dec_.origin()];
    s.origin = dec_.origin();
    if (dec_.user() != "unknown_user") {
      s.user = dec_.user();
      s.database = dec_.database();
      s.app = dec_.applicationName();
    }
    if (dec_.connectionId()) s.pid = dec_.connectionId();
    if (dec_.state() == ST_ENCRYPTED) s.encrypted = true;
  }
  PostgreSQLConnectionState dec_;
  std::map<std::string, Session>* sessions_;
  std::mutex* mu_;
};

struct CaptureRun {
  std::vector<std::shared_ptr<query::QueryEvent>> events;
  std::map<std::string, Session> sessions;
  int encryptedConns = 0;
  capture::Stat stats;
};

inline CaptureRun runCapture(const std::string& pcap, const std::string& binding, tcp::CapSyncMode mode,
                             std::shared_ptr<tls::KeyLog> keyLog = nullptr) {
  CaptureRun run;
  std::mutex mu;
  query::QueryEventQueue q(1 << 20);
  tcp::SnifferSettings settings;
  settings.captureMode = mode;
  auto made = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(
      pcap, binding, settings,
      [&]() -> tcp::TcpConnectionHandlerPtr { return std::make_unique<Recorder>(&q, &run.sessions, &mu, keyLog); });
  if (!made) {
    ADD_FAILURE() << made.error().text();
    return run;
  }
  Channel<tcp::ConnectionState> connEvents(1 << 16);
  (*made)->ConnectionEvent = &connEvents;
  (*made)->syncMode = mode;
  (*made)->Run(1000);
  run.stats = (*made)->finalStats();
  made->reset();
  q.close();
  while (auto e = q.recv()) run.events.push_back(std::move(*e));
  connEvents.close();
  while (auto c = connEvents.recv())
    if (*c == tcp::ConnEncrypted) ++run.encryptedConns;
  return run;
}

// Rows of a CommandComplete tag.
inline std::uint64_t tagRows(const std::string& tag) {
  std::istringstream in(tag);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  if (w.empty()) return 0;
  if (w[0] == "INSERT") return w.size() >= 3 ? std::stoull(w[2]) : 0;
  if (w[0] == "SELECT" || w[0] == "UPDATE" || w[0] == "DELETE" || w[0] == "COPY" || w[0] == "FETCH" || w[0] == "MOVE")
    return w.size() >= 2 ? std::stoull(w[1]) : 0;
  return 0;
}

// CommandComplete tags per client port, in order, from tshark's fields.
inline std::map<std::string, std::vector<std::string>> tsharkTags(const std::string& path,
                                                                  const std::string& serverPort) {
  std::ifstream in(path);
  std::map<std::string, std::vector<std::string>> out;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::size_t pos = 0;
    while (true) {
      const std::size_t t = line.find('\t', pos);
      f.push_back(line.substr(pos, t == std::string::npos ? std::string::npos : t - pos));
      if (t == std::string::npos) break;
      pos = t + 1;
    }
    if (f.size() < 10 || f[3] != serverPort || f[9].empty()) continue;
    std::size_t p = 0;
    while (true) {
      const std::size_t bar = f[9].find('|', p);
      out[f[4]].push_back(f[9].substr(p, bar == std::string::npos ? std::string::npos : bar - p));
      if (bar == std::string::npos) break;
      p = bar + 1;
    }
  }
  return out;
}

// The statement text of an execute record with its logged parameters put in.
inline std::string withParameters(std::string text, const std::string& detail) {
  static const std::string kPrefix = "parameters: ";
  if (detail.rfind(kPrefix, 0) != 0) return text;
  std::map<int, std::string, std::greater<int>> params;  // $10 before $1
  std::size_t p = kPrefix.size();
  while (p < detail.size() && detail[p] == '$') {
    const std::size_t eq = detail.find(" = ", p);
    const int n = std::stoi(detail.substr(p + 1, eq - p - 1));
    std::size_t v = eq + 3;
    std::string value;
    if (detail.compare(v, 4, "NULL") == 0) {
      value = "NULL";
      v += 4;
    } else {
      std::size_t e = v + 1;
      while (e < detail.size()) {
        if (detail[e] == '\'' && e + 1 < detail.size() && detail[e + 1] == '\'') {
          e += 2;
          continue;
        }
        if (detail[e] == '\'') break;
        ++e;
      }
      value = detail.substr(v, e + 1 - v);
      v = e + 1;
    }
    params[n] = value;
    p = detail.find('$', v);
    if (p == std::string::npos) break;
  }
  for (auto& [n, value] : params) {
    const std::string ph = "$" + std::to_string(n);
    for (std::size_t at = text.find(ph); at != std::string::npos; at = text.find(ph, at + value.size()))
      text.replace(at, ph.size(), value);
  }
  return text;
}

inline bool isNotification(query::QueryEvent& e) {
  return e.Action() == "execute" && e.IsCursorOp() && e.TextIsEmpty() && e.Digest().rfind("listen ", 0) == 0;
}

struct Expected {
  std::string text;
  std::string sqlstate;
  double durationMs = -1;
  std::uint32_t oid = 0;  // function calls
};

// Compares one scenario: sessions, statements (text, error), rows, durations.
inline void checkRun(const std::vector<Row>& truth, const std::vector<Row>& sessionRows,
                     const std::map<std::string, std::vector<std::string>>& tags, const CaptureRun& run) {
  // Sessions: every authorised session's user, database, start-up application
  // name and backend pid are what the decoder learnt.
  for (const auto& s : sessionRows) {
    SCOPED_TRACE(s.at("client"));
    auto it = run.sessions.find(s.at("client"));
    if (s.at("user").empty()) continue;  // rejected before authentication: nothing to learn
    ASSERT_NE(it, run.sessions.end());
    EXPECT_EQ(it->second.user, s.at("user"));
    EXPECT_EQ(it->second.database, s.at("database"));
    EXPECT_EQ(it->second.app, s.at("application_name"));
    if (s.at("statements") == "0" && s.at("errors") != "0" && it->second.pid == 0) {
      // FATAL after AuthenticationOk (unknown database): the server never sends
      // BackendKeyData, so the pid cannot be known on the wire.
      EXPECT_EQ(it->second.pid, 0u);
    } else {
      EXPECT_EQ(std::to_string(it->second.pid), s.at("pid"));
    }
  }

  // Expected statements per backend pid, in log order.
  std::map<std::string, std::vector<Expected>> want;
  std::map<std::string, int> namedParses, warningsOf;
  std::map<std::string, std::string> clientOfPid;
  for (const auto& r : truth) {
    const std::string& phase = r.at("phase");
    clientOfPid[r.at("pid")] = r.at("client");
    if (phase == "simple" || phase == "execute" || phase == "execute_fetch") {
      want[r.at("pid")].push_back(
          {withParameters(r.at("statement"), r.at("detail")), "", std::stod(r.at("duration_ms"))});
    } else if (phase == "fastpath") {
      const std::string& st = r.at("statement");
      const std::size_t o = st.find("(OID ");
      want[r.at("pid")].push_back({"", "", -1, static_cast<std::uint32_t>(std::stoul(st.substr(o + 5)))});
    } else if (phase == "error") {
      want[r.at("pid")].push_back({r.at("statement"), r.at("sqlstate")});
    } else if (phase == "parse" && r.at("name") != "<unnamed>") {
      ++namedParses[r.at("pid")];
    } else if (phase == "notice" && r.at("severity") == "WARNING") {
      // A statement's warnings are its WARNING notices; NOTICE, INFO and the
      // like are not counted.
      ++warningsOf[r.at("pid")];
    }
  }

  std::map<std::string, std::vector<query::QueryEvent*>> got;
  for (const auto& e : run.events) got[e->ConnectionId()].push_back(e.get());
  for (const auto& [pid, evts] : got)
    EXPECT_TRUE(want.count(pid)) << "events of pid " << pid << " (" << evts.size() << ", first " << evts.front()->Text()
                                 << ") not in the log";

  for (const auto& [pid, list] : want) {
    SCOPED_TRACE("pid " + pid);
    auto& evts = got[pid];
    const std::string client = clientOfPid[pid];
    const auto& session = run.sessions.at(client);
    std::vector<query::QueryEvent*> stmts;
    int prepares = 0, notifications = 0, warnings = 0;
    std::uint64_t rows = 0;
    std::vector<std::uint64_t> rowSeq;
    for (auto* e : evts) {
      EXPECT_EQ(e->User(), session.user);
      EXPECT_EQ(e->Database(), session.database);
      EXPECT_EQ(e->ApplicationName(), session.app);
      EXPECT_EQ(e->Origin(), client);
      if (isNotification(*e)) {
        ++notifications;
        continue;
      }
      // Parse of a named statement (SQL PREPARE is a statement of its own).
      if (e->Action() == "prepare" && e->Error().empty() && e->Verb() != "prepare") {
        ++prepares;
        continue;
      }
      stmts.push_back(e);
      rows += e->AffectedRows();
      if (e->Error().empty()) rowSeq.push_back(e->AffectedRows());
      warnings += static_cast<int>(e->Warnings());
    }
    EXPECT_EQ(prepares, namedParses[pid]);
    EXPECT_EQ(warnings, warningsOf[pid]);
    ASSERT_EQ(stmts.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE("statement " + std::to_string(i) + ": " + list[i].text.substr(0, 80));
      query::QueryEvent& e = *stmts[i];
      if (list[i].oid) {
        EXPECT_EQ(e.Digest(), "function oid " + std::to_string(list[i].oid));
      } else if (!list[i].sqlstate.empty() && std::regex_search(list[i].text, std::regex(R"(\$[1-9])"))) {
        // The log shows a failed extended-protocol statement with its
        // placeholders only; the event carries the bound values.
        std::string pattern;
        for (std::size_t k = 0; k < list[i].text.size(); ++k) {
          const char ch = list[i].text[k];
          if (ch == '$' && k + 1 < list[i].text.size() &&
              std::isdigit(static_cast<unsigned char>(list[i].text[k + 1]))) {
            while (k + 1 < list[i].text.size() && std::isdigit(static_cast<unsigned char>(list[i].text[k + 1]))) ++k;
            pattern += "(.+?|\\$[0-9]+)";
          } else if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) {
            pattern += '\\';
            pattern += ch;
          } else {
            pattern += ch;
          }
        }
        EXPECT_TRUE(std::regex_match(e.Text(), std::regex(pattern))) << e.Text() << " !~ " << list[i].text;
      } else {
        EXPECT_EQ(e.Text(), list[i].text);
      }
      EXPECT_EQ(e.Error(), list[i].sqlstate);
      // The server's own measure of a statement fits into the wire time seen
      // from its request to its answer (1 ms of clock tolerance).
      if (list[i].durationMs >= 0) {
        EXPECT_LE(list[i].durationMs * 1000.0, static_cast<double>(e.Duration().microseconds()) + 1000.0);
      }
    }
    // Rows: the tags the server sent on this connection.
    const std::string port = client.substr(client.rfind(':') + 1);
    std::uint64_t tagTotal = 0;
    std::vector<std::uint64_t> tagSeq;
    for (const auto& t : tags.count(port) ? tags.at(port) : std::vector<std::string>{}) {
      tagTotal += tagRows(t);
      tagSeq.push_back(tagRows(t));
    }
    if (!tags.empty()) {
      EXPECT_EQ(rows, tagTotal);
      // One tag per statement unless a query string held several statements.
      bool multi = false;
      for (const auto& x : list) {
        const std::size_t semi = x.text.find(';');
        if (semi != std::string::npos && x.text.find_first_not_of("; \n", semi) != std::string::npos) multi = true;
      }
      if (!multi) {
        EXPECT_EQ(rowSeq, tagSeq);
      }
    }
  }
}

/// The plaintext corpus scenarios, for a parameterised test.
inline auto PlainScenarios() {
  return ::testing::Values("a-psql-simple", "b1-pgbench-simple", "b2-pgbench-extended", "b3-pgbench-prepared",
                           "d-auth-cancel");
}

/// A test name made of a text (a scenario's name): '-' is not allowed in one.
inline std::string TestName(std::string n) {
  for (char& c : n)
    if (c == '-') c = '_';
  return n;
}

}  // namespace bf::pgsql::testing
