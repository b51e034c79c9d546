// Simple query protocol and the responses shared with the extended protocol.

#include <charconv>

#include "digest/sample_comments.h"
#include "common/format.h"
#include "common/kept_elements.h"
#include "digest/pgsqldigest.h"
#include "pgsql/debug.h"
#include "pgsql/decoder.h"
#include "pgsql/event_pool.h"

namespace bf::pgsql {

namespace {

// Lower-cased copy of the statement without comments and with every run of
// blanks/control characters turned into one space, trimmed.
std::string normalizeForName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "/*") == 0) {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
      continue;
    }
    if (text.compare(i, 3, "-- ") == 0) {
      const std::size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end + 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i++]);
    if (c <= 32) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
  }
  return out;
}

// The statement name after PREPARE/EXECUTE/DEALLOCATE; false when there is none.
bool statementName(std::string_view text, std::string_view verb, std::string& name) {
  const std::string norm = normalizeForName(text);
  if (norm.size() <= verb.size() + 1 || norm.compare(0, verb.size(), verb) != 0 || norm[verb.size()] != ' ')
    return false;
  std::string_view rest = std::string_view(norm).substr(verb.size() + 1);
  rest = rest.substr(0, rest.find(' '));
  if (!rest.empty() && rest[0] == '`') rest.remove_prefix(1);
  std::size_t n = 0;
  while (n < rest.size()) {
    const char c = rest[n];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$')
      ++n;
    else
      break;
  }
  name = std::string(rest.substr(0, n));
  return true;
}

bool parseU64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads error/notice fields: code, severity and message (later fields win),
// and, when asked, the severity that the server never translates (`V`, sent
// since PostgreSQL 9.6). Returns an empty text on success, else the
// corruption reason.
std::string parseErrorFields(std::string_view payload, std::string_view& code, std::string_view& severity,
                             std::string_view& message, std::string_view* plainSeverity = nullptr) {
  std::size_t pos = 0;
  while (true) {
    if (pos >= payload.size()) return "unexpected EOM";
    const char type = payload[pos++];
    if (type == 0) break;
    std::string_view v;
    if (!readCString(payload, pos, v)) return bf::format("unexpected EOM-%c", type);
    if (type == 'C')
      code = v;
    else if (type == 'S')
      severity = v;
    else if (type == 'M')
      message = v;
    else if (type == 'V' && plainSeverity != nullptr)
      *plainSeverity = v;
  }
  if (pos != payload.size()) return "extra data";
  return {};
}

// The blanks that separate the words of a command tag.
bool isTagBlank(char c) {
  // One test for the four: all are below 33, where no word character is.
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::shared_ptr<QueryEvent> PostgreSQLConnectionState::newEvent(std::uint64_t queryId, std::string_view action) {
  auto evt = EventPool::Process().acquire(queryId, database_, origin_, user_, applicationName_, action, connectionId_,
                                          onRequestFinishTs_);
  if (requestCutInTurn_) {
    evt->flags |= kFlagTextCut;
    evt->truncated = true;
  }
  return evt;
}

void PostgreSQLConnectionState::raiseServerVersion(std::uint32_t v, const char* text) {
  if (serverVersion_ >= v) return;
  PG_DEBUG("upgrading server_version to %s", text);
  serverVersion_ = v;
}

void PostgreSQLConnectionState::request_Query(std::string_view payload) {
  const std::size_t z = payload.find('\0');
  if (z == std::string_view::npos) {
    setCorrupted(payload, "unexpected EOM", "request_Query");
    return;
  }
  if (z + 1 != payload.size()) {
    setCorrupted(payload, "extra data", "request_Query");
    return;
  }
  const std::string_view text = payload.substr(0, z);

  // The server drops the unnamed portal and statement on every simple query.
  prepStmts_.deletePortal("");
  prepStmts_.deleteStmt("");

  digest::pgsql::CustomDigestInto(text, BaseDigestFlags(), digest_);
  const std::string& verb = digest_.verb;
  std::string_view action = "query";
  if (verb == "prepare")
    action = "prepare";
  else if (verb == "execute")
    action = "execute";
  else if (verb == "deallocate")
    action = "close";

  std::string prepStmtName;
  PrepStmtRef stmt;
  if (action != "query") {
    statementName(text, verb, prepStmtName);
    if (verb == "execute" || (verb == "deallocate" && prepStmtName != "all")) stmt = prepStmts_.getStmt(prepStmtName);
  }

  auto evt = newEvent(stmt ? stmt->QueryId : digest_.queryId, action);
  evt->verb = verb;
  if (stmt) {
    evt->digest = stmt->Digest;
    if (!stmt->Tags.empty()) AssignKept(evt->tags, stmt->Tags);
    evt->truncated = stmt->DigestTrunc;
  } else {
    evt->digest = digest_.digest;
    if (!digest_.tags.empty()) AssignKept(evt->tags, digest_.tags);
    evt->truncated = digest_.truncated;
  }
  if (KeepText())
    evt->text = text;
  else
    evt->textEmptyReason = kSamplingDisabled;
  digest::ApplyCommentsToSample(evt->text, digest_.comments);

  PG_DEBUG("Query verb=[%s] prepStmtVerb=[%s] prepStmtName=[%s] digest=[%s]", verb, stmt ? stmt->Verb : "",
           prepStmtName, evt->digest);

  RunningCommand& cmd = pushSimple(FMSG_Query, &PostgreSQLConnectionState::query_ErrorCallback,
                                   &PostgreSQLConnectionState::query_SuccessCallback);
  QueryState& qs = cmd.params.emplace<QueryState>();
  qs.evt = std::move(evt);
  qs.prepStmtName = std::move(prepStmtName);
  if (stmt) qs.prepStmtVerb = stmt->Verb;
}

void PostgreSQLConnectionState::request_FunctionCall(std::string_view payload) {
  const std::uint32_t oid = be32(payload.data());
  const std::string digestText = bf::format("function oid %d", static_cast<std::int64_t>(oid));
  auto evt = newEvent(digest::QueryId(digestText), "query");
  evt->digest = digestText;
  evt->verb = "function";
  RunningCommand& cmd = pushSimple(FMSG_FunctionCall, &PostgreSQLConnectionState::query_ErrorCallback, nullptr);
  cmd.params.emplace<QueryState>().evt = std::move(evt);
}

void PostgreSQLConnectionState::request_Ignored(std::string_view) {
  PG_DEBUG("ignored");
}

bool PostgreSQLConnectionState::query_ErrorCallback(std::string_view code, std::string_view severity,
                                                    std::string_view message) {
  RunningCommand* first = firstPending();
  QueryState* qs = first ? first->queryState() : nullptr;
  const bool ok = first && qs &&
                  (first->command == FMSG_Query || first->command == FMSG_Parse || first->command == FMSG_Execute ||
                   first->command == FMSG_FunctionCall);
  if (!ok) {
    lostSync("FMSG_Query/FMSG_Parse/FMSG_Execute/FMSG_FunctionCall", "query_ErrorCallback");
    return false;
  }
  QueryEvent& evt = *eventOf(*qs);
  PG_DEBUG("Query error callback: [%x] failed, with code=[%s] severity=[%s] message=[%s]", evt.query, code, severity,
           message);
  if (severity.empty() || severity == "BFEOFBF") {
    sendEvent(false);
    return false;
  }
  if (severity == "ERROR" || severity == "FATAL" || severity == "PANIC") {
    const std::string_view c = trimSpaces(code);
    if (!c.empty()) {
      if (!evt.errors.empty()) {
        evt.errors.push_back('_');
      } else {
        // Whole UTF-8 characters only.
        std::size_t n = std::min(message.size(), kMaxErrorMessage);
        while (n < message.size() && n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
        evt.errorMessage.assign(message.substr(0, n));
      }
      evt.errors.append(c);
    }
    return true;
  }
  if (severity == "WARNING") ++evt.warnings;
  return true;
}

void PostgreSQLConnectionState::query_SuccessCallback(std::string_view tag) {
  RunningCommand* first = firstPending();
  QueryState* qs = first ? first->queryState() : nullptr;
  if (!first || !qs || (first->command != FMSG_Query && first->command != FMSG_Execute)) {
    lostSync("FMSG_Query/FMSG_Execute", "query_SuccessCallback");
    return;
  }
  QueryEvent& evt = *qs->evt;

  std::string_view words[4];
  std::size_t nwords = 0;
  for (std::size_t i = 0; i < tag.size();) {
    while (i < tag.size() && isTagBlank(tag[i])) ++i;
    if (i >= tag.size()) break;
    std::size_t j = i;
    while (j < tag.size() && !isTagBlank(tag[j])) ++j;
    if (nwords < 4) words[nwords] = tag.substr(i, j - i);
    ++nwords;
    i = j;
  }
  std::string tagVerb(nwords > 0 ? words[0] : std::string_view());
  for (char& c : tagVerb)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  // Compared as views: a word of another length is told apart without a memcmp.
  const std::string_view tv = tagVerb;
  const std::string_view verb = evt.verb;

  std::uint64_t rows = 0;
  auto invalid = [&](std::string_view err) {
    setCorrupted(bf::format("invalid SuccessCallback err %s [version=%d slen=%d status=%s]", err,
                            static_cast<int>(serverVersion_), static_cast<int>(nwords), tag),
                 "query_SuccessCallback");
  };
  auto number = [&](std::size_t i) -> bool {
    if (!parseU64(words[i], rows)) {
      invalid(bf::format("invalid row count %q", words[i]));
      return false;
    }
    return true;
  };
  if (tv == "insert") {
    if (nwords < 3) {
      invalid("INSERT tag without row count");
      return;
    }
    if (!number(2)) return;
  } else if (tv == "delete" || tv == "update" || tv == "move" || tv == "fetch") {
    if (nwords >= 2 && !number(1)) return;
  } else if (tv == "select") {
    if (nwords >= 2) {
      if (!number(1)) return;
      raiseServerVersion(9000, "9.0.0");
    } else {
      rows = qs->manualAffectedRows;
    }
  } else if (tv == "copy") {
    if (nwords >= 2) {
      if (!number(1)) return;
      raiseServerVersion(8200, "8.2.0");
    } else {
      rows = qs->manualAffectedRows;
    }
  }
  evt.affectedRows += rows;
  // Rows of this statement are settled; a following statement counts its own.
  qs->manualAffectedRows = 0;

  if (verb == "prepare" || verb == "execute" || verb == "deallocate") {
    qs->prepStmtVerb = tagVerb;
    if (!qs->prepStmtName.empty()) {
      if (verb == "prepare") {
        auto existing = prepStmts_.getStmt(qs->prepStmtName);
        if (!existing || existing->QueryId != evt.query) {
          auto ps = MakeLocalRc<PrepStmtInfo>();
          ps->QueryId = evt.query;
          ps->Verb = tagVerb;
          ps->Tags = evt.tags;
          ps->Digest = evt.digest;
          ps->DigestTrunc = evt.truncated;
          ps->Name = qs->prepStmtName;
          prepStmts_.addStmt(qs->prepStmtName, std::move(ps));
        }
      } else if (verb == "deallocate") {
        if (qs->prepStmtName == "all")
          prepStmts_.dropAll();
        else
          prepStmts_.deleteStmt(qs->prepStmtName);
      }
    }
  } else if (verb.empty() || verb == "unknown") {
    evt.verb = tagVerb;
  }
  PG_DEBUG("Query success digest=[%s] rowcount=%d (total=%d)", evt.digest, rows, evt.affectedRows);
}

void PostgreSQLConnectionState::response_CommandComplete(std::string_view payload) {
  const std::size_t z = payload.find('\0');
  if (z == std::string_view::npos) {
    setCorrupted(payload, "EOM", "response_CommandComplete");
    return;
  }
  if (z + 1 != payload.size()) {
    setCorrupted(
        payload,
        bf::format("extra data: expected len %d, got %d", static_cast<int>(z + 1), static_cast<int>(payload.size())),
        "response_CommandComplete");
    return;
  }
  const std::string_view tag = payload.substr(0, z);
  RunningCommand* first = firstPending();
  if (first && (first->command == FMSG_Query || first->command == FMSG_Execute) && first->completionCallback) {
    PG_DEBUG("CommandComplete tag %s", tag);
    (this->*(first->completionCallback))(tag);
  } else {
    PG_DEBUG("CommandComplete tag %s BUT NO HANDLER DEFINED", tag);
  }
}

void PostgreSQLConnectionState::response_EmptyQueryResponse(std::string_view) {
  RunningCommand* first = firstPending();
  if (first && first->command == FMSG_Execute && first->completionCallback) {
    PG_DEBUG("EmptyQueryResponse notag");
    (this->*(first->completionCallback))("");
  } else {
    PG_DEBUG("EmptyQueryResponse ignored!!!");
  }
}

void PostgreSQLConnectionState::response_ErrorResponse(std::string_view payload) {
  std::string_view code, severity, message;
  const std::string err = parseErrorFields(payload, code, severity, message);
  if (!err.empty()) {
    setCorrupted(payload, err, "response_ErrorResponse");
    return;
  }
  if (code == "57P01" || code == "57P02" || code == "57P03") onResponseFinishTs_ = Time();
  if (onExtendedProtocol_) extBatchFailed_ = true;
  if (pending_.empty()) {
    PG_DEBUG("ErrorResponse but no pending. C=%s S=%s M=%s", code, severity, message);
    return;
  }
  RunningCommand& first = pending_.front();
  if (first.command == FMSG_Sync) {
    // An error raised at Sync itself (a failed implicit commit): nothing to blame.
    PG_DEBUG("ErrorResponse at Sync. C=%s S=%s M=%s", code, severity, message);
    return;
  }
  if (!first.errorCallback) {
    PG_DEBUG("ErrorResponse but no ERR CB. C=%s S=%s M=%s", code, severity, message);
    removeFirstPending();
    return;
  }
  const ErrorCallback cb = first.errorCallback;
  const std::uint64_t serial = first.serial;
  first.errorCallback = nullptr;
  PG_DEBUG("ErrorResponse calling ERR CB with C=%s S=%s M=%s", code, severity, message);
  const bool keep = (this->*cb)(code, severity, message);
  if (keep) {
    if (!pending_.empty()) pending_.front().errorCallback = cb;
    PG_DEBUG("called ERR CB; was told to continue");
  } else {
    PG_DEBUG("called ERR CB; was told to abort");
    // The callback may already have sent (and so removed) its command: the
    // commands behind it were skipped by the server but must stay pending.
    if (!pending_.empty() && pending_.front().serial == serial) removeFirstPending();
  }
}

void PostgreSQLConnectionState::response_NoticeResponse(std::string_view payload) {
  // Only a notice of severity WARNING counts as a warning of the running
  // statement; NOTICE, INFO, LOG and DEBUG (DROP TABLE IF EXISTS, RAISE
  // NOTICE) do not. The untranslated severity is preferred: `S` follows the
  // server's language.
  std::string_view code, severity, message, plainSeverity;
  if (!parseErrorFields(payload, code, severity, message, &plainSeverity).empty()) return;
  if ((plainSeverity.empty() ? severity : plainSeverity) != "WARNING") return;
  RunningCommand* first = firstPending();
  QueryState* qs = first ? first->queryState() : nullptr;
  if (!qs) return;
  if (QueryEvent* evt = eventOf(*qs)) ++evt->warnings;
  PG_DEBUG("NoticeResponse C=%s S=%s M=%s counted as warning", code, severity, message);
}

void PostgreSQLConnectionState::response_ReadyForQuery(std::string_view payload) {
  ssl_ = SSL_OFF;
  readyForQuery();
  // The transaction status, after the statements the message finished.
  if (tx_.enabled()) tx_.onReady(payload[0], onResponseFinishTs_.isZero() ? onResponseStartTs_ : onResponseFinishTs_,
                                 identity());
}

void PostgreSQLConnectionState::readyForQuery() {
  if (pending_.empty()) {
    PG_DEBUG("ReadyForQuery: not in query context");
    return;
  }
  if (onExtendedProtocol_) {
    const std::size_t before = pending_.size();
    finishSyncBatch();
    PG_DEBUG("ReadyForQuery: sent %d pending query evts (extended protocol)",
             static_cast<int>(before - pending_.size()));
    return;
  }
  const PostgreSQLMsgType cmd = pending_.front().command;
  if (cmd == FMSG_Query || cmd == FMSG_FunctionCall) {
    sendEvent(true);
    PG_DEBUG("ReadyForQuery: sent query evt");
  }
}

void PostgreSQLConnectionState::response_RowDescription(std::string_view payload) {
  const std::uint16_t cnt = be16(payload.data());
  if (cnt > 1600 || payload.size() < 2u + 20u * cnt) {
    setCorrupted(payload, "lost sync (cntFields)", "response_RowDescription");
    return;
  }
  std::size_t pos = 2;
  std::string names;
  const bool debug = log::detail::enabled(log::DEBUG);
  for (std::uint16_t i = 0; i < cnt; ++i) {
    std::string_view name;
    if (!readCString(payload, pos, name) || payload.size() - pos < 18) {
      setCorrupted(payload, "lost sync (rowdata)", "response_RowDescription");
      return;
    }
    pos += 18;
    if (debug) {
      if (i) names.push_back(',');
      names.append(name);
    }
  }
  if (pos != payload.size()) {
    setCorrupted(payload, "lost sync (rowdata)", "response_RowDescription");
    return;
  }
  PG_DEBUG("RESULT FIELDS=%s", names);
}

void PostgreSQLConnectionState::response_DataRow(std::string_view) {
  RunningCommand* first = firstPending();
  if (!first || (first->command != FMSG_Query && first->command != FMSG_Execute)) return;
  if (QueryState* qs = first->queryState()) ++qs->manualAffectedRows;
}

void PostgreSQLConnectionState::response_CopyData(std::string_view) {
  RunningCommand* first = firstPending();
  if (!first || first->command != FMSG_Query) return;
  if (QueryState* qs = first->queryState()) ++qs->manualAffectedRows;
}

void PostgreSQLConnectionState::response_FunctionCallResponse(std::string_view) {
  RunningCommand* first = firstPending();
  if (!first || first->command != FMSG_FunctionCall) lostSync("FMSG_FunctionCall", "response_FunctionCallResponse");
}

void PostgreSQLConnectionState::response_NotificationResponse(std::string_view payload) {
  std::size_t pos = 4;
  std::string_view channel, body;
  if (!readCString(payload, pos, channel) || channel.empty()) {
    setCorrupted(payload, "lost sync (channel)", "response_NotificationResponse");
    return;
  }
  if (!readCString(payload, pos, body) || pos != payload.size()) {
    setCorrupted(payload, "lost sync (notification)", "response_NotificationResponse");
    return;
  }
  std::string text = "listen ";
  text.append(channel);
  const digest::DigestResult d = digest::pgsql::Digest(text);
  auto evt = newEvent(d.queryId, "execute");
  evt->verb = d.verb;
  evt->digest = d.digest;
  evt->truncated = d.truncated;
  evt->affectedRows = 1;
  evt->flags = kFlagCursorOp;
  sendQueryEventOneshot(std::move(evt), false);
}

}  // namespace bf::pgsql
