#pragma once

// The event tool's JSON lines of transactions and of repeated statements.

#include <cstdio>
#include <string>

#include "bf-query-events/json_line.h"
#include "query/transactions.h"

namespace bf::tools {

inline void appendJsonKey(std::string& out, const char* key) {
  out += ",\"";
  out += key;
  out += "\":";
}

inline void appendQueryId(std::string& out, const char* key, std::uint64_t id) {
  char hex[19];
  std::snprintf(hex, sizeof hex, "\"%016llx\"", static_cast<unsigned long long>(id));
  appendJsonKey(out, key);
  out += hex;
}

/// The statement's query id and text under `<which>_query_id` and `<which>_text`
/// (null for a statement not seen).
inline void appendStatement(std::string& out, const std::string& which, const query::QueryEventPtr& e) {
  const std::string idKey = which + "_query_id", textKey = which + "_text";
  if (!e) {
    appendJsonKey(out, idKey.c_str());
    out += "null";
    appendJsonKey(out, textKey.c_str());
    out += "null";
    return;
  }
  appendQueryId(out, idKey.c_str(), e->QueryID());
  appendJsonKey(out, textKey.c_str());
  appendJsonString(out, e->Text());
}

/// One line for a transaction ("action": "transaction") or a statement run many
/// times in one scope ("action": "repeated").
inline void appendTransactionLine(std::string& out, const query::TransactionRecord& r) {
  out += "{\"ts\":\"";
  out += r.start.rfc3339Nano();
  out += '"';
  auto num = [&](const char* key, std::int64_t v) {
    appendJsonKey(out, key);
    out += std::to_string(v);
  };
  auto str = [&](const char* key, std::string_view v) {
    appendJsonKey(out, key);
    appendJsonString(out, v);
  };
  if (r.kind == query::TransactionRecord::Kind::Repeat) {
    str("action", "repeated");
    num("count", r.repeats);
    str("scope", r.repeatInTransaction ? "transaction" : "second");
  } else {
    str("action", "transaction");
    num("duration_us", r.duration.microseconds());
    num("busy_us", r.busy.microseconds());
    num("idle_in_transaction_us", r.idle.microseconds());
    num("longest_idle_us", r.longestIdle.microseconds());
    num("statements", r.statements);
    str("outcome", query::OutcomeName(r.outcome));
    appendJsonKey(out, "implicit");
    out += r.implicit ? "true" : "false";
  }
  str("user", r.User());
  str("db", r.Database());
  str("app", r.App());
  str("origin", r.Origin());
  str("conn_id", r.anyStatement() ? r.anyStatement()->ConnectionId() : std::string());
  if (r.kind == query::TransactionRecord::Kind::Repeat) {
    appendStatement(out, "statement", r.last);
  } else {
    appendStatement(out, "first", r.first);
    appendStatement(out, "last", r.last);
  }
  out += "}\n";
}

}  // namespace bf::tools
