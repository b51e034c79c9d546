#pragma once

// The statement and session rows of a PostgreSQL 15 CSV log, for the live tests
// that compare the decoder's events with what the server itself logged.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "truth.h"

namespace bf::pgsql::testing {

// csvlog columns of PostgreSQL 15.
inline const char* const kCsvlogColumns[] = {"log_time",
                                      "user_name",
                                      "database_name",
                                      "process_id",
                                      "connection_from",
                                      "session_id",
                                      "session_line_num",
                                      "command_tag",
                                      "session_start_time",
                                      "virtual_transaction_id",
                                      "transaction_id",
                                      "error_severity",
                                      "sql_state_code",
                                      "message",
                                      "detail",
                                      "hint",
                                      "internal_query",
                                      "internal_query_pos",
                                      "context",
                                      "query",
                                      "query_pos",
                                      "location",
                                      "application_name",
                                      "backend_type",
                                      "leader_pid",
                                      "query_id"};

inline std::vector<Row> readCsvlog(const std::string& path) {
  // Reuse the CSV reader: give the file a header line first.
  std::ifstream in(path);
  std::stringstream ss;
  for (std::size_t i = 0; i < std::size(kCsvlogColumns); ++i) ss << (i ? "," : "") << kCsvlogColumns[i];
  ss << "\n" << in.rdbuf();
  const std::string tmp = path + ".withheader";
  std::ofstream(tmp) << ss.str();
  return readCsv(tmp);
}

// Turns csvlog records into the statement rows and the session rows the
// comparison uses (the same columns as the corpus's truth.csv and sessions.csv).
inline void toTruth(const std::vector<Row>& log, std::vector<Row>& truth, std::vector<Row>& sessions) {
  std::map<std::string, Row> sess;
  std::vector<std::string> order;
  for (const auto& r : log) {
    const std::string pid = r.at("process_id");
    if (r.at("connection_from").empty() || r.at("connection_from").rfind("[local]", 0) == 0) continue;
    std::string client = r.at("connection_from");
    if (client.find(':') != client.rfind(':'))
      client = "[" + client.substr(0, client.rfind(':')) + "]" + client.substr(client.rfind(':'));
    if (!sess.count(pid)) {
      order.push_back(pid);
      sess[pid] = Row{{"pid", pid},        {"client", client}, {"user", ""}, {"database", ""}, {"application_name", ""},
                      {"statements", "0"}, {"errors", "0"}};
    }
    Row& s = sess[pid];
    const std::string& msg = r.at("message");
    const std::string& sev = r.at("error_severity");
    if (msg.rfind("connection authorized:", 0) == 0) {
      s["user"] = r.at("user_name");
      s["database"] = r.at("database_name");
      const std::size_t a = msg.find("application_name=");
      s["application_name"] = a == std::string::npos ? "" : msg.substr(a + 17);
      // Over TLS the line goes on with the protocol and cipher.
      const std::size_t ssl = s["application_name"].find(" SSL enabled (");
      if (ssl != std::string::npos) s["application_name"].resize(ssl);
      continue;
    }
    Row t{{"pid", pid},     {"client", client},         {"statement", ""},   {"phase", ""},    {"name", ""},
          {"sqlstate", ""}, {"detail", r.at("detail")}, {"duration_ms", ""}, {"severity", sev}};
    static const std::string kDur = "duration: ";
    const std::size_t ms = msg.find(" ms  ");
    if (sev == "LOG" && msg.rfind(kDur, 0) == 0 && ms != std::string::npos) {
      t["duration_ms"] = msg.substr(kDur.size(), ms - kDur.size());
      const std::string rest = msg.substr(ms + 5);
      auto after = [&](const std::string& prefix) { return rest.substr(prefix.size()); };
      if (rest.rfind("statement: ", 0) == 0) {
        t["phase"] = "simple";
        t["statement"] = after("statement: ");
      } else if (rest.rfind("fastpath function call: ", 0) == 0) {
        t["phase"] = "fastpath";
        t["statement"] = after("fastpath function call: ");
      } else {
        std::string kind;
        for (const char* k : {"execute fetch from ", "execute ", "parse ", "bind "})
          if (rest.rfind(k, 0) == 0) {
            kind = k;
            break;
          }
        if (kind.empty()) continue;
        t["phase"] = kind == "execute fetch from " ? "execute_fetch" : kind.substr(0, kind.size() - 1);
        const std::string named = after(kind);
        const std::size_t colon = named.find(": ");
        t["name"] = named.substr(0, colon);
        t["statement"] = named.substr(colon + 2);
      }
      if (t["phase"] != "parse" && t["phase"] != "bind")
        s["statements"] = std::to_string(std::stoi(s["statements"]) + 1);
    } else if (sev == "ERROR") {
      t["phase"] = "error";
      t["statement"] = r.at("query");
      t["sqlstate"] = r.at("sql_state_code");
      s["errors"] = std::to_string(std::stoi(s["errors"]) + 1);
    } else if (sev == "FATAL") {
      t["phase"] = "fatal";
      t["sqlstate"] = r.at("sql_state_code");
      s["errors"] = std::to_string(std::stoi(s["errors"]) + 1);
    } else if (sev == "NOTICE" || sev == "WARNING") {
      t["phase"] = "notice";
    } else {
      continue;
    }
    truth.push_back(std::move(t));
  }
  for (const auto& pid : order) sessions.push_back(sess[pid]);
}

}  // namespace bf::pgsql::testing
