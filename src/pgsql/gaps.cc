// What the capture or the server left unfinished: messages cut by gaps of
// known length (frames cut by the capture's snapshot length), turns whose
// framing such a gap took, and requests the server never answered.

#include <cstring>

#include "pgsql/debug.h"
#include "pgsql/decoder.h"

namespace bf::pgsql {

namespace {

// The captured prefix of a cut message, up to its last zero byte inside it
// (the end of its last whole string); npos when it holds none.
std::size_t lastZero(std::string_view prefix) {
  return prefix.rfind('\0');
}

}  // namespace

std::string_view PostgreSQLConnectionState::cutPayload(PostgreSQLMsgType key, const Msg& m) {
  const std::string_view prefix = m.payload.substr(0, m.captured);
  cutBuf_.clear();
  switch (key) {
    case BMSG_DataRow:
    case BMSG_CopyData:
    case FMSG_CopyData:
      // Counted, never read.
      return m.payload.data() ? m.payload : std::string_view("", 0);
    case FMSG_Query: {
      // The statement is known by the start of its text: digested as far as
      // it was captured.
      const std::size_t z = prefix.find('\0');
      cutBuf_.assign(prefix.substr(0, z));
      cutBuf_.push_back('\0');
      return cutBuf_;
    }
    case FMSG_Parse: {
      // Name, text (as far as captured), no parameter types.
      const std::size_t name = prefix.find('\0');
      if (name == std::string_view::npos) return {};
      const std::size_t text = prefix.find('\0', name + 1);
      cutBuf_.assign(prefix.substr(0, text == std::string_view::npos ? prefix.size() : text));
      cutBuf_.append(3, '\0');  // end of text, no parameter types
      return cutBuf_;
    }
    case FMSG_Bind: {
      // Portal and statement names; the parameter values are lost.
      const std::size_t portal = prefix.find('\0');
      if (portal == std::string_view::npos) return {};
      const std::size_t stmt = prefix.find('\0', portal + 1);
      if (stmt == std::string_view::npos) return {};
      cutBuf_.assign(prefix.substr(0, stmt + 1));
      cutBuf_.append(6, '\0');  // no formats, no parameters, no result formats
      return cutBuf_;
    }
    case FMSG_FunctionCall:
      // The function's oid; the arguments are lost.
      if (prefix.size() < 4) return {};
      cutBuf_.assign(prefix.substr(0, 4));
      cutBuf_.append(6, '\0');
      return cutBuf_;
    case BMSG_CommandComplete: {
      // The command word survives, its count does not: the statement keeps
      // the rows counted from its data rows, if any.
      const std::size_t space = prefix.find(' ');
      if (space == std::string_view::npos || space == 0) return {};
      cutBuf_.assign(prefix.substr(0, space));
      if (cutBuf_ == "INSERT") cutBuf_ += " 0 0";
      cutBuf_.push_back('\0');
      return cutBuf_;
    }
    case BMSG_ErrorResponse:
    case BMSG_NoticeResponse: {
      // The fields captured whole (the code comes early), then the end.
      const std::size_t z = lastZero(prefix);
      if (z == std::string_view::npos) return {};
      cutBuf_.assign(prefix.substr(0, z + 1));
      cutBuf_.push_back('\0');
      return cutBuf_;
    }
    default:
      return {};
  }
}

void PostgreSQLConnectionState::markTextCut() {
  if (pending_.empty()) return;
  QueryState* qs = pending_.back().queryState();
  if (qs == nullptr || !qs->evt) return;
  qs->evt->flags |= kFlagTextCut;
  qs->evt->truncated = true;
}

void PostgreSQLConnectionState::markAbandoned() {
  QueryState* qs = pending_.empty() ? nullptr : pending_.front().queryState();
  QueryEvent* evt = qs ? eventOf(*qs) : nullptr;
  if (evt == nullptr || (evt->action != "query" && evt->action != "execute")) return;
  evt->action = std::string(kActionAbandoned);
  evt->flags |= kFlagEndUnknown;
}

void PostgreSQLConnectionState::markRowsUnknown() {
  if (pending_.empty()) return;
  QueryState* qs = pending_.front().queryState();
  if (qs == nullptr || !qs->evt) return;
  qs->evt->flags |= kFlagRowsUnknown;
}

void PostgreSQLConnectionState::loseTurn(const char* dir) {
  PG_DEBUG("%s: a gap of the capture hides a message boundary; the rest of the turn is dropped", dir);
  lostTurn_ = true;
  startingOffset_.Reset();
}

void PostgreSQLConnectionState::finishLostTurn() {
  lostTurn_ = false;
  // The statements of the lost turn ran (their requests were seen) but how
  // they ended is not known.
  while (!pending_.empty()) {
    const std::size_t before = pending_.size();
    RunningCommand& cmd = pending_.front();
    QueryState* qs = cmd.queryState();
    if (qs != nullptr && qs->evt &&
        (cmd.command == FMSG_Query || cmd.command == FMSG_Execute || cmd.command == FMSG_FunctionCall)) {
      qs->evt->flags |= kFlagEndUnknown;
      // Rows counted from the data rows seen are only part of them; rows
      // from a command tag that was seen stay.
      qs->manualAffectedRows = 0;
      sendEvent(false);
    }
    if (pending_.size() == before) removeFirstPending();
  }
  onExtendedProtocol_ = false;
}

}  // namespace bf::pgsql
