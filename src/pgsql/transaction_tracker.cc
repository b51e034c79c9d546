#include "pgsql/transaction_tracker.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace bf::pgsql {

using query::TransactionOutcome;
using query::TransactionRecord;


TransactionTracker::TransactionTracker(std::shared_ptr<query::TransactionSink> sink)
    : sink_(std::move(sink)),
      wantsStatements_(sink_ && sink_->wantsStatements()),
      countsPerConnection_(sink_ && sink_->countsPerConnection()) {}

TransactionTracker::~TransactionTracker() {
  unregister();
  retireCounter();
}

void TransactionTracker::send(TransactionRecord&& rec) {
  sink_->onTransaction(std::move(rec));
}


void TransactionTracker::keep(const std::shared_ptr<QueryEvent>& evt) {
  // Into the entry, which no reader looks at before it is registered.
  if (!entry_) entry_ = std::make_unique<query::OpenTransaction>();
  kept_ = true;
  publishLast(evt);
}

void TransactionTracker::unkeep() {
  kept_ = false;
  if (entryHoldsEvent_) dropEntryEvent();
}


void TransactionTracker::dropEntryEvent() {
  query::QueryEventPtr gone;
  {
    std::lock_guard lock(entry_->mu);
    gone = std::move(entry_->last);
  }
  entryHoldsEvent_ = false;
}


void TransactionTracker::warnIdle(Time now) {
  query::IdleWarning w;
  if (entry_->takeWarning(now, w)) query::LogIdleInTransaction(w);
}



void TransactionTracker::beginExplicit(Time ts, const ConnectionIdentity& id) {
  if (!open_) {
    // Joined in the middle, or its statements were not seen.
    open_ = true;
    start_ = ts;
    busy_ = idle_ = longestIdle_ = Duration();
    statements_ = 0;
    lastFailed_ = lastRollback_ = false;
    first_.reset();
    last_.reset();
    if (kept_) unkeep();
  }
  explicit_ = true;
  // Repeats are counted per transaction from here on.
  flushRepeats();
  scopeInTransaction_ = true;
  scopeStart_ = ts;
  openEntry(id);
}

void TransactionTracker::onClose(const ConnectionIdentity& id) {
  if (!sink_) return;
  if (open_) finish(TransactionOutcome::Disconnect, std::max(lastSeen_, start_), id);
  flushRepeats();
  unregister();
  retireCounter();
  lastSeen_ = Time();
}


query::TransactionCounter* TransactionTracker::newCounter(const ConnectionIdentity& id) {
  retireCounter();
  counter_ = sink_->counterFor(id.database, id.user, id.app);
  counterVersion_ = id.version;
  return counter_.get();
}

void TransactionTracker::retireCounter() {
  if (!counter_) return;
  counter_->retire();
  counter_.reset();
}

void TransactionTracker::sendRecord(TransactionOutcome outcome, Duration duration, const ConnectionIdentity& id) {
  // One record reused: making a fresh one zeroes it all, which costs more
  // than the rest of a single statement's accounting.
  TransactionRecord& rec = rec_;
  rec.kind = TransactionRecord::Kind::Transaction;
  rec.implicit = !explicit_;
  rec.outcome = outcome;
  rec.start = start_;
  rec.duration = duration;
  rec.busy = busy_;
  rec.idle = idle_;
  rec.longestIdle = longestIdle_;
  rec.statements = statements_;
  rec.first = std::move(first_);
  rec.last = std::move(last_);
  rec.origin = id.origin;
  rec.user = id.user;
  rec.database = id.database;
  rec.app = id.app;
  send(std::move(rec));
  rec.first.reset();
  rec.last.reset();
}

void TransactionTracker::finish(TransactionOutcome outcome, Time end, const ConnectionIdentity& id) {
  // A connection that ends inside a transaction was idle in it until then.
  if (!idleSince_.isZero()) endIdle(std::max(end, idleSince_));
  if (registered_) {
    registered_ = false;
    entry_->startNs.store(0, std::memory_order_release);
    entry_->idleSinceNs.store(0, std::memory_order_release);
    if (entryHoldsEvent_) dropEntryEvent();
  }
  if (kept_) unkeep();
  const Duration duration = std::max(end - start_, Duration());
  query::TransactionCounter* c = countsPerConnection_ ? counter(id) : nullptr;
  if (c)
    c->add(outcome, duration, busy_, idle_, statements_);
  else
    sendRecord(outcome, duration, id);
  if (scopeInTransaction_) flushRepeats();
  open_ = false;
  explicit_ = false;
  status_ = 'I';
}


void TransactionTracker::openEntry(const ConnectionIdentity& id) {
  if (!entry_) entry_ = std::make_unique<query::OpenTransaction>();
  entry_->idleSinceNs.store(0, std::memory_order_relaxed);
  // The last statement so far names the transaction: a kept one is in the
  // entry already.
  if (wantsStatements_ && last_)
    publishLast(last_);
  else if (!kept_)
    entry_->setLastText({});
  kept_ = false;
  // The identity is the connection's from its login on.
  if (!identityKnown_) {
    std::lock_guard lock(entry_->mu);
    entry_->origin = id.origin;
    entry_->app = id.app;
    entry_->user = id.user;
    entry_->database = id.database;
  }
  entry_->startNs.store(std::max<std::int64_t>(start_.unixNanos(), 1), std::memory_order_release);
  // The connection stays registered until it ends.
  if (!identityKnown_) {
    query::OpenTransactionRegistry().add(entry_.get());
    query::OpenTransactionRegistry().observe(start_);
    identityKnown_ = true;
  }
  registered_ = true;
}

void TransactionTracker::unregister() {
  if (registered_) {
    registered_ = false;
    entry_->startNs.store(0, std::memory_order_release);
    entry_->idleSinceNs.store(0, std::memory_order_release);
  }
  if (entryHoldsEvent_) dropEntryEvent();
  if (!identityKnown_) return;
  query::OpenTransactionRegistry().remove(entry_.get());
  query::OpenTransactionRegistry().observe(lastSeen_);
  identityKnown_ = false;
}



void TransactionTracker::flushCounted() {
  scopeCount_ = 0;
  for (std::size_t k = 0; k < repeatsUsed_; ++k) {
    RepeatSlot& r = repeats_[repeatsIndex_[k]];
    if (r.count >= query::kRepeatThreshold) {
      // The transaction record, reused: what a repeat does not tell is reset.
      TransactionRecord& rec = rec_;
      rec.kind = TransactionRecord::Kind::Repeat;
      rec.implicit = false;
      rec.outcome = TransactionOutcome::Commit;
      rec.start = scopeStart_;
      rec.duration = rec.busy = rec.idle = rec.longestIdle = Duration();
      rec.statements = 0;
      rec.first.reset();
      rec.last = std::move(repeatEvents_[k]);
      const query::QueryEvent& evt = *rec.last;
      rec.origin = evt.Origin();
      rec.user = evt.User();
      rec.database = evt.Database();
      rec.app = evt.ApplicationName();
      rec.repeats = r.count;
      rec.repeatInTransaction = scopeInTransaction_;
      send(std::move(rec));
      rec.last.reset();
      rec.repeats = 0;
      rec.repeatInTransaction = false;
    }
    r.count = 0;
  }
  repeatsUsed_ = 0;
  scopeInTransaction_ = false;
}

}  // namespace bf::pgsql
