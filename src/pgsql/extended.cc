// Extended query protocol: Parse, Bind, Execute, Close and their answers.

#include "digest/sample_comments.h"
#include "common/format.h"
#include "common/kept_elements.h"
#include "digest/pgsqldigest.h"
#include "pgsql/debug.h"
#include "pgsql/decoder.h"

namespace bf::pgsql {

namespace {

// Statement and portal names: surrounding white space trimmed, lower case.
std::string normName(std::string_view s) {
  // This fixed ASCII set does not depend on the locale. A name made only of these characters is
  // trimmed to empty and so means the unnamed statement or portal.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  std::string out(s);
  // Only A to Z change, so bytes of multi-byte characters stay as they are: " Stmt_A " becomes
  // "stmt_a".
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

// The payload holds the statement name and the text, both zero-terminated, a 16-bit type count and
// four bytes per type OID. A malformed message marks the connection corrupted and stores nothing.
// Otherwise a statement record, new or reinstalled, goes into prepStmts_ first and then into the
// pending queue.
void PostgreSQLConnectionState::request_Parse(std::string_view payload) {
  std::size_t pos = 0;
  std::string_view rawName, text;
  if (!readCString(payload, pos, rawName) || !readCString(payload, pos, text) || payload.size() - pos < 2) {
    setCorrupted(payload, "EOM", "request_Parse");
    return;
  }
  const std::uint16_t nTypes = be16(payload.data() + pos);
  pos += 2;
  // The types must fill the rest exactly: a count of 2 needs 8 more bytes, and extra bytes are as
  // wrong as missing ones.
  if (payload.size() - pos != static_cast<std::size_t>(nTypes) * 4) {
    setCorrupted(payload, "EOM", "request_Parse");
    return;
  }
  std::vector<std::int32_t> oids(nTypes);
  for (std::uint16_t i = 0; i < nTypes; ++i) oids[i] = static_cast<std::int32_t>(be32(payload.data() + pos + 4 * i));

  // PostgreSQL has had the Parse message since 7.4, so seeing one gives a lower bound for the
  // server's version.
  raiseServerVersion(7400, "7.4.0");
  const std::string name = normName(rawName);

  // Extended-protocol clients parse each of their few statements into the
  // unnamed statement again before every execution. The statements made for
  // recent texts are installed again when the same text and parameter types
  // come back under the same settings: their digest, stored texts and the cut
  // of the text at its placeholders are still valid. Installing one replaces
  // the unnamed statement with its portals, as a new one would.
  const bool recentKey = name.empty() && text.size() <= kMaxRecentText;
  const bool keep = KeepText();
  // Read before the digest is made, so an entry stored below never carries a newer generation than
  // the settings its digest was made under.
  const std::uint64_t gen = digest::SettingsGeneration();
  if (recentKey) {
    for (const auto& r : recentUnnamed_) {
      if (!r.info || r.keepText != keep || r.digestGen != gen || r.text != text || r.oids != oids) continue;
      // The same record goes back in with its NumParams and SplitText. If it is still the current
      // unnamed statement, addStmt first removes it and clears its portal notes, while
      // recentUnnamed_ keeps the record alive.
      prepStmts_.addStmt(name, r.info);
      PG_DEBUG("Parse reinstalled prep stmt [%s]", name);
      addPendingParse(name, r.info);
      return;
    }
  }

  digest::pgsql::CustomDigestInto(text, BaseDigestFlags(), digest_);
  auto ps = MakeLocalRc<PrepStmtInfo>();
  ps->QueryId = digest_.queryId;
  ps->Verb = digest_.verb;
  ps->Tags = digest_.tags;
  ps->Digest = digest_.digest;
  ps->DigestTrunc = digest_.truncated;
  // Without kept text, Text stays empty. The comments are applied before any Bind can cut the
  // text, so the offsets in SplitText refer to this final form.
  if (keep) {
    ps->Text = text;
    digest::ApplyCommentsToSample(ps->Text, digest_.comments);
  }
  ps->Name = name;
  if (recentKey) {
    // The slots are filled in turn, so a new text overwrites the entry stored longest ago, however
    // often that one was matched.
    RecentUnnamed& r = recentUnnamed_[recentNext_++ % kRecentUnnamed];
    // The key is the text as the client sent it, since ps->Text may differ from it once comments
    // are applied.
    r.text.assign(text);
    r.oids = oids;
    r.keepText = keep;
    r.digestGen = gen;
    r.info = ps;
  }
  // The types are moved only here because the recent entry above needs its own copy.
  ps->ObjIDs = std::move(oids);
  prepStmts_.addStmt(name, ps);
  PG_DEBUG("Parse added prep stmt [%s] to map", name);
  addPendingParse(name, std::move(ps));
}

// The pending Parse of statement `ps`. A named statement's prepare event is
// made now; the unnamed statement's only if it fails (see eventOf).
void PostgreSQLConnectionState::addPendingParse(const std::string& name, PrepStmtRef ps) {
  // There is no success callback: response_ParseComplete finishes a Parse.
  RunningCommand& cmd = pushExtended(FMSG_Parse, &PostgreSQLConnectionState::query_ErrorCallback, nullptr);
  QueryState& qs = cmd.params.emplace<QueryState>();
  qs.prepStmtName = name;
  qs.prepStmtVerb = ps->Verb;
  if (name.empty()) {
    // Keeping the reference puts off building the event. The time is saved beside it because
    // eventOf may run after later requests.
    qs.unnamedParse = std::move(ps);
    qs.parseTs = onRequestFinishTs_;
  } else {
    qs.evt = prepareEvent(*ps);
  }
}

std::shared_ptr<QueryEvent> PostgreSQLConnectionState::statementEvent(const PrepStmtInfo& ps, std::string_view action) {
  auto evt = newEvent(ps.QueryId, action);
  evt->verb = ps.Verb;
  if (!ps.Tags.empty()) AssignKept(evt->tags, ps.Tags);
  evt->digest = ps.Digest;
  evt->truncated = ps.DigestTrunc;
  return evt;
}

std::shared_ptr<QueryEvent> PostgreSQLConnectionState::prepareEvent(const PrepStmtInfo& ps) {
  auto evt = statementEvent(ps, "prepare");
  if (KeepText())
    evt->text = ps.Text;
  else
    evt->textEmptyReason = kSamplingDisabled;
  return evt;
}

// Builds the put-off event of an unnamed Parse on the first call and dates it back to the Parse.
// Later calls return the same event; the result is null when there is neither an event nor a
// put-off statement.
QueryEvent* PostgreSQLConnectionState::eventOf(QueryState& qs) {
  if (!qs.evt && qs.unnamedParse) {
    qs.evt = prepareEvent(*qs.unnamedParse);
    qs.evt->timestamp = qs.parseTs;
    qs.unnamedParse.reset();
  }
  return qs.evt.get();
}

void PostgreSQLConnectionState::request_Bind(std::string_view payload) {
  std::size_t pos = 0;
  std::string_view rawPortal, rawStmt;
  if (!readCString(payload, pos, rawPortal) || !readCString(payload, pos, rawStmt) || payload.size() - pos < 2) {
    setCorrupted(payload, "EOM", "request_Bind");
    return;
  }
  const std::uint16_t nFmt = be16(payload.data() + pos);
  pos += 2;
  if (payload.size() - pos < static_cast<std::size_t>(nFmt) * 2 + 2) {
    setCorrupted(payload, "EOM", "request_Bind");
    return;
  }
  const std::size_t fmtPos = pos;
  pos += static_cast<std::size_t>(nFmt) * 2;
  const std::uint16_t nVals = be16(payload.data() + pos);
  const std::size_t valuesPos = pos;

  const std::string portalName = normName(rawPortal);
  const std::string stmtName = normName(rawStmt);
  auto stmt = prepStmts_.getStmt(stmtName);
  if (!stmt) return;
  if (cutMessage_) {
    PrepStmtPortal lost;
    lost.prepStmt = std::move(stmt);
    lost.valuesLost = true;
    prepStmts_.addPortal(portalName, std::move(lost));
    return;
  }

  // Built in the connection's scratch portal, whose strings keep their
  // storage from one Bind to the next.
  PrepStmtPortal& portal = bindScratch_;
  portal.renderable = false;
  portal.values.clear();
  portal.fmtCodes.clear();
  portal.cntParamValues = 0;
  portal.suspended = false;
  portal.valuesLost = false;
  const std::uint32_t numParams = stmt->NumParams;
  bool can = KeepText() && numParams != kParamsNoRender;
  if (can && (nFmt > kMaxRenderParams || nVals > kMaxRenderParams)) {
    stmt->NumParams = kParamsNoRender;
    can = false;
  }
  if (can && !(nFmt == 0 || nFmt == 1 || nFmt == numParams || numParams == kParamsUnknown)) can = false;
  if (can) {
    portal.fmtCodes.resize(nFmt);
    for (std::uint16_t i = 0; i < nFmt; ++i) {
      const std::uint16_t c = be16(payload.data() + fmtPos + 2 * i);
      if (c > 1) {
        can = false;
        break;
      }
      portal.fmtCodes[i] = static_cast<char>(c);
    }
    if (!can || (nFmt > 1 && nFmt != nVals)) {
      stmt->NumParams = kParamsNoRender;
      can = false;
    }
  }
  if (can && numParams != kParamsUnknown && nVals != numParams) can = false;
  if (can && !stmt->SplitText) {
    // The statement's first Bind that keeps values cuts its text, which fixes
    // its parameter count (or marks it not renderable).
    stmt->SplitText = splitAtPlaceholders(stmt->Text, nVals);
    if (!stmt->SplitText->empty()) stmt->NumParams = nVals;
  }
  if (can && stmt->SplitText->empty()) can = false;
  if (can) {
    portal.renderable = true;
    portal.values.assign(payload.substr(valuesPos));
    portal.cntParamValues = nVals;
    PG_DEBUG("Bind portalName=[%s] prepStmtName=[%s] cntParamFmtCodes=%d cntParamValues=%d", portalName, stmtName,
             static_cast<int>(nFmt), static_cast<int>(nVals));
  } else {
    portal.fmtCodes.clear();
  }
  portal.prepStmt = std::move(stmt);
  prepStmts_.addPortal(portalName, portal);
  portal.prepStmt = nullptr;
}

void PostgreSQLConnectionState::request_Execute(std::string_view payload) {
  std::size_t pos = 0;
  std::string_view rawPortal;
  if (!readCString(payload, pos, rawPortal) || payload.size() - pos < 4) {
    setCorrupted(payload, "EOM", "request_Execute");
    return;
  }
  QueryState qs;
  qs.portalName = normName(rawPortal);
  const std::string& portalName = qs.portalName;
  if (PrepStmtPortal* portal = prepStmts_.getPortal(portalName); portal && portal->prepStmt) {
    const PrepStmtInfo& ps = *portal->prepStmt;
    auto evt = statementEvent(ps, "execute");
    if (portal->renderable) evt->uncookedText = PrepStmtRebuilder::Make(ps, *portal);
    if (portal->valuesLost && KeepText()) evt->text = ps.Text;
    if (!KeepText()) evt->textEmptyReason = kSamplingDisabled;
    qs.prepStmtName = ps.Name;
    qs.prepStmtVerb = ps.Verb;
    qs.evt = std::move(evt);
    PG_DEBUG("Set pending FMSG_Execute for portal [%s] with prepStmt [%s]", portalName, qs.prepStmtName);
  } else {
    auto evt = newEvent(UnknownPrepStmtQueryId(), "execute");
    evt->verb = "unknown";
    evt->digest = kUnknownPrepStmt;
    qs.prepStmtName = "_UNKNOWN_";
    qs.evt = std::move(evt);
    PG_DEBUG("Cannot find portal [%s], ignoring. Setting pending FMSG_Execute for UNKNOWN portal/prepStmt", portalName);
  }
  RunningCommand& cmd = pushExtended(FMSG_Execute, &PostgreSQLConnectionState::execute_ErrorCallback,
                                     &PostgreSQLConnectionState::execute_SuccessCallback);
  cmd.params.emplace<QueryState>(std::move(qs));
}

void PostgreSQLConnectionState::request_Close(std::string_view payload) {
  const char type = payload[0];
  if (type != 'S' && type != 'P') {
    setCorrupted(payload, "closeType", "request_Close");
    return;
  }
  std::size_t pos = 1;
  std::string_view rawName;
  if (!readCString(payload, pos, rawName) || pos != payload.size()) {
    setCorrupted(payload, "EOM", "request_Close");
    return;
  }
  // The mirror changes as soon as the request is seen, and no pending command is queued for it.
  const std::string name = normName(rawName);
  if (type == 'P')
    prepStmts_.deletePortal(name);
  else
    prepStmts_.deleteStmt(name);
  PG_DEBUG("Close %c [%s]", type, name);
}

// After an error the server skips everything up to the next Sync, so the
// commands in front of a Sync are finished once its ReadyForQuery arrives. A
// marker in the pending queue remembers where each Sync was.
void PostgreSQLConnectionState::request_Sync(std::string_view) {
  pushExtended(FMSG_Sync, nullptr, nullptr);
}

void PostgreSQLConnectionState::response_ParseComplete(std::string_view) {
  // The server answers in the order of the requests, so the oldest pending command has to be the
  // Parse this belongs to.
  RunningCommand* first = firstPending();
  if (!first || first->command != FMSG_Parse) {
    lostSync("FMSG_Parse", "response_ParseComplete");
    return;
  }
  sendEvent(true);
}

void PostgreSQLConnectionState::execute_SuccessCallback(std::string_view tag) {
  PG_DEBUG("request_Execute_SuccessCallback");
  query_SuccessCallback(tag);
  // The shared callback can find the stream corrupted; no event is sent then.
  if (state_ == ST_CORRUPTED) return;
  sendEvent(true);
}

bool PostgreSQLConnectionState::execute_ErrorCallback(std::string_view code, std::string_view severity,
                                                      std::string_view message) {
  PG_DEBUG("request_Execute_ErrorCallback");
  const bool keep = query_ErrorCallback(code, severity, message);
  // A warning does not end the command, so its event waits for the answer that does.
  if (keep && severity != "WARNING") sendEvent(true);
  return false;
}

void PostgreSQLConnectionState::response_PortalSuspended(std::string_view) {
  RunningCommand* first = firstPending();
  if (!first || first->command != FMSG_Execute || !first->queryState()) {
    lostSync("FMSG_Execute", "response_PortalSuspended");
    return;
  }
  // Copied before sendEvent, because the pending command that holds the name need not outlast that
  // call.
  const std::string portalName = first->queryState()->portalName;
  sendEvent(true);
  if (PrepStmtPortal* portal = prepStmts_.getPortal(portalName))
    portal->suspended = true;
  else
    log::Printf("PortalSuspended: cannot find portal [%s]", portalName);
}

}  // namespace bf::pgsql
