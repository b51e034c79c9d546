// Finishing and sending query events.

#include "common/format.h"
#include "digest/password_mask.h"
#include "pgsql/debug.h"
#include "pgsql/decoder.h"
#include "common/metric_name.h"

namespace bf::pgsql {

namespace {

// Turns pending commands into finished query events: it fills in duration, verb, affected rows and
// the connection tag, then hands the event to the queue. sendEvent finishes the front command,
// while finishSyncBatch and sendOlderEvents work through several and send by way of
// sendQueryEventOneshot. Both routes end in publish, and a finished command leaves the pending
// queue even when its event is dropped.
constexpr std::int64_t kShortest = 1000;  // ns: the duration of events whose end was not seen
constexpr std::int64_t kOneSecond = 1000000000;

}  // namespace

void PostgreSQLConnectionState::addConnIdTag(QueryEvent& evt) const {
  const std::uint32_t level = TagWithConnIdLevel();
  if (level == 0) return;
  if (level == 1) {
    evt.tags.push_back(digest::Tag{"CID", std::to_string(connectionId_)});
    return;
  }
  // The tag at levels above 1 includes the event's timestamp, so callers must set the final
  // timestamp before adding the tag. Times before the epoch are written as 0.
  const std::int64_t connSec = connectionTs_.unix() < 0 ? 0 : connectionTs_.unix();
  const std::int64_t evtNs = evt.timestamp.unixNanos() < 0 ? 0 : evt.timestamp.unixNanos();
  evt.tags.push_back(
      digest::Tag{"CID", ScrubMetricNameComponent(bf::format(
                             "%d_%s_%d_%d", static_cast<std::int64_t>(connectionId_), origin_, connSec, evtNs))});
}

void PostgreSQLConnectionState::publish(std::shared_ptr<QueryEvent> evt, bool statement) {
  // Consumers then read a text that needs no rendering without taking a lock.
  if (!evt->uncookedText) {
    digest::MaskPasswords(evt->text);
    evt->textFinal.store(true, std::memory_order_relaxed);
  }
  if (statement && tx_.enabled()) tx_.onStatement(evt);
  if (!query::Publish(*events_, std::move(evt))) PG_DEBUG("query events queue closed; event dropped");
}

void PostgreSQLConnectionState::sendEvent(bool useResponseTime) {
  if (pending_.empty()) return;
  RunningCommand& cmd = pending_.front();
  QueryState* qs = cmd.queryState();
  if (!qs) panic("sendEvent: pending command without a statement");
  if (!qs->evt) {
    // An unnamed Parse that nothing needed an event for: never sent.
    removeFirstPending();
    return;
  }
  QueryEvent& evt = *qs->evt;

  if (cmd.command == FMSG_Execute) {
    if (const PrepStmtPortal* portal = prepStmts_.getPortal(qs->portalName); portal && portal->suspended)
      evt.flags |= kFlagCursorOp;
  }

  std::int64_t d = kShortest;
  bool endSeen = false;
  if (useResponseTime) {
    if (!onResponseFinishTs_.isZero()) {
      d = (onResponseFinishTs_ - evt.timestamp).nanoseconds();
      endSeen = true;
      if (d < 1) d = kShortest;
    } else if (!onResponseStartTs_.isZero()) {
      d = (onResponseStartTs_ - evt.timestamp).nanoseconds();
      endSeen = d >= 1 && d <= kOneSecond;
      if (!endSeen) d = kShortest;
    }
  }
  evt.duration = d;
  if (!endSeen) evt.flags |= kFlagEndUnknown;

  if (!qs->prepStmtVerb.empty()) evt.verb = qs->prepStmtVerb;
  if (evt.affectedRows == 0) evt.affectedRows = qs->manualAffectedRows;
  addConnIdTag(evt);

  const bool unnamedPrepOrClose = qs->prepStmtName.empty() && (evt.action == "prepare" || evt.action == "close");
  if (!unnamedPrepOrClose) {
    ApplyMalformed(evt);
    publish(std::move(qs->evt));
  }
  removeFirstPending();
}

void PostgreSQLConnectionState::sendQueryEventOneshot(std::shared_ptr<QueryEvent> evt, bool statement) {
  std::int64_t d = kShortest;
  if (!onResponseFinishTs_.isZero()) {
    d = (onResponseFinishTs_ - evt->timestamp).nanoseconds();
    if (d <= 0) d = kShortest;
  } else {
    evt->flags |= kFlagEndUnknown;
  }
  evt->duration = d;
  ApplyMalformed(*evt);
  publish(std::move(evt), statement);
}

void PostgreSQLConnectionState::finishSyncBatch() {
  bool hasSync = false;
  for (const auto& c : pending_)
    if (c.command == FMSG_Sync) {
      hasSync = true;
      break;
    }
  if (!hasSync) {
    sendOlderEvents(onRequestFinishTs_);
    return;
  }
  // After an error the server skipped the rest of the batch: those statements
  // never ran and get no event. A failed Parse is reported even when unnamed,
  // since its event is the only record of the failed statement.
  const bool skipped = extBatchFailed_;
  extBatchFailed_ = false;
  while (!pending_.empty()) {
    RunningCommand cmd = std::move(pending_.front());
    pending_.pop_front();
    if (cmd.command == FMSG_Sync) break;
    QueryState* qs = cmd.queryState();
    if (!qs || !qs->evt) continue;
    const bool failed = !qs->evt->errors.empty();
    if (!failed) {
      if (skipped) continue;
      if (qs->prepStmtName.empty() && (qs->evt->action == "prepare" || qs->evt->action == "close")) continue;
      // An unknown end (the response stream ended) leaves the request's time.
      if (!onResponseFinishTs_.isZero()) qs->evt->timestamp = onResponseFinishTs_;
    }
    if (!qs->prepStmtVerb.empty()) qs->evt->verb = qs->prepStmtVerb;
    if (qs->evt->affectedRows == 0) qs->evt->affectedRows = qs->manualAffectedRows;
    addConnIdTag(*qs->evt);
    sendQueryEventOneshot(std::move(qs->evt));
  }
  onExtendedProtocol_ = !pending_.empty();
}

void PostgreSQLConnectionState::sendOlderEvents(Time t) {
  RingQueue<RunningCommand> kept;
  while (!pending_.empty()) {
    RunningCommand cmd = std::move(pending_.front());
    pending_.pop_front();
    QueryState* qs = cmd.queryState();
    if (qs && !qs->evt && qs->unnamedParse && qs->parseTs < t) {
      // An unnamed Parse without an event: nothing to send.
      kept.clear();
      continue;
    }
    if (qs && qs->evt && qs->evt->timestamp < t) {
      const bool unnamedPrepOrClose =
          qs->prepStmtName.empty() && (qs->evt->action == "prepare" || qs->evt->action == "close");
      if (!unnamedPrepOrClose) {
        if (!qs->prepStmtVerb.empty()) qs->evt->verb = qs->prepStmtVerb;
        if (qs->evt->affectedRows == 0) qs->evt->affectedRows = qs->manualAffectedRows;
        if (!onResponseFinishTs_.isZero()) qs->evt->timestamp = onResponseFinishTs_;
        addConnIdTag(*qs->evt);
        sendQueryEventOneshot(std::move(qs->evt));
      }
      kept.clear();
      continue;
    }
    kept.push_back(std::move(cmd));
  }
  pending_ = std::move(kept);
  onExtendedProtocol_ = !pending_.empty();
}

}  // namespace bf::pgsql
