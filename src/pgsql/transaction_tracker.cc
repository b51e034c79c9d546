#include "pgsql/transaction_tracker.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace bf::pgsql {

using query::TransactionOutcome;
using query::TransactionRecord;

namespace {

// `s` is the literal `word`: the length first, then a compare of known
// length that the compiler does in a load or two, not a call.
template <std::size_t N>
bool is(std::string_view s, const char (&word)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), word, N - 1) == 0;
}

bool isStatement(const query::QueryEvent& e) {
  const std::string_view a = e.Action();
  return is(a, "execute") || is(a, "query");
}

bool opensTransaction(std::string_view verb) {
  return is(verb, "begin") || is(verb, "start");
}

bool isRollback(std::string_view verb) {
  return is(verb, "rollback") || is(verb, "abort");
}

}  // namespace

TransactionTracker::TransactionTracker(std::shared_ptr<query::TransactionSink> sink)
    : sink_(std::move(sink)), wantsStatements_(sink_ && sink_->wantsStatements()) {}

TransactionTracker::~TransactionTracker() {
  unregister();
}

void TransactionTracker::send(TransactionRecord&& rec) {
  sink_->onTransaction(std::move(rec));
}

void TransactionTracker::onStatement(const query::QueryEventPtr& evt) {
  if (!sink_ || !isStatement(*evt)) return;
  const Time ts = evt->Timestamp();
  const Duration d = evt->Duration();
  observe(ts + d);
  if (!open_) {
    open_ = true;
    explicit_ = false;
    status_ = 'I';
    start_ = ts;
    busy_ = idle_ = longestIdle_ = Duration();
    statements_ = 0;
    if (wantsStatements_) first_ = evt;
  }
  if (!idleSince_.isZero()) endIdle(ts);
  ++statements_;
  busy_ += d;
  if (registered_) {
    // Where the periodic check reads it.
    std::lock_guard lock(entry_->mu);
    entry_->last = evt;
  } else if (wantsStatements_ || statements_ > 1) {
    last_ = evt;
  } else {
    // Without a sink that wants statements, only those that may come before
    // the transaction turns out to be the client's (its BEGIN, a batch
    // with more than one): the idle-in-transaction warning names the last.
    const std::string_view verb = evt->Verb();
    if (opensTransaction(verb)) {
      last_ = evt;
    } else {
      last_.reset();
      lastFailed_ = !evt->Error().empty();
      lastRollback_ = isRollback(verb);
    }
  }
  countRepeat(evt, ts);
}

const query::QueryEvent* TransactionTracker::lastStatement() const {
  // Only this thread writes it.
  return registered_ ? entry_->last.get() : last_.get();
}

query::QueryEventPtr TransactionTracker::takeLast() {
  if (!registered_) return std::move(last_);
  std::lock_guard lock(entry_->mu);
  return std::move(entry_->last);
}

void TransactionTracker::endIdle(Time now) {
  const Duration gap = now - idleSince_;
  if (gap > Duration()) {
    idle_ += gap;
    longestIdle_ = std::max(longestIdle_, gap);
  }
  idleSince_ = Time();
  if (!registered_) return;
  // The periodic check may have warned already; the lock is taken (and the
  // warning's texts made) only for a gap long enough to warn about.
  const Duration limit = query::IdleInTransactionWarn();
  if (limit.nanoseconds() > 0 && gap > limit) {
    query::IdleWarning w;
    if (entry_->takeWarning(now, w)) query::LogIdleInTransaction(w);
  }
  entry_->idleSinceNs.store(0, std::memory_order_release);
}

void TransactionTracker::onReady(char status, Time ts, const ConnectionIdentity& id) {
  if (!sink_) return;
  observe(ts);
  if (status == 'I') {
    if (!open_) return;
    TransactionOutcome outcome = TransactionOutcome::Commit;
    const query::QueryEvent* last = lastStatement();
    const bool failed = last ? !last->Error().empty() : lastFailed_;
    const bool rollback = last ? isRollback(last->Verb()) : lastRollback_;
    if ((explicit_ && status_ == 'E') || failed)
      outcome = TransactionOutcome::Failed;
    else if (rollback)
      outcome = TransactionOutcome::Rollback;
    finish(outcome, ts, id);
    return;
  }
  if (status != 'T' && status != 'E') return;
  if (!open_) {
    // Joined in the middle, or its statements were not seen.
    open_ = true;
    start_ = ts;
    busy_ = idle_ = longestIdle_ = Duration();
    statements_ = 0;
    first_.reset();
    takeLast();
  }
  if (!explicit_) {
    explicit_ = true;
    // Repeats are counted per transaction from here on.
    flushRepeats();
    scopeInTransaction_ = true;
    scopeStart_ = ts;
    openEntry(id);
  }
  status_ = status;
  idleSince_ = ts;
  entry_->idleSinceNs.store(ts.unixNanos(), std::memory_order_release);
}

void TransactionTracker::onClose(const ConnectionIdentity& id) {
  if (!sink_) return;
  if (open_) finish(TransactionOutcome::Disconnect, std::max(lastSeen_, start_), id);
  flushRepeats();
  unregister();
  lastSeen_ = Time();
}

void TransactionTracker::finish(TransactionOutcome outcome, Time end, const ConnectionIdentity& id) {
  // A connection that ends inside a transaction was idle in it until then.
  if (!idleSince_.isZero()) endIdle(std::max(end, idleSince_));
  // One record reused: making a fresh one zeroes it all, which costs more
  // than the rest of a single statement's accounting.
  TransactionRecord& rec = rec_;
  rec.kind = TransactionRecord::Kind::Transaction;
  rec.implicit = !explicit_;
  rec.outcome = outcome;
  rec.start = start_;
  rec.duration = std::max(end - start_, Duration());
  rec.busy = busy_;
  rec.idle = idle_;
  rec.longestIdle = longestIdle_;
  rec.statements = statements_;
  rec.first = std::move(first_);
  // Moved in place (a shared pointer returned by value costs a stall here),
  // taking the transaction out of the registry under the same lock.
  if (registered_) {
    registered_ = false;
    entry_->startNs.store(0, std::memory_order_release);
    entry_->idleSinceNs.store(0, std::memory_order_release);
    std::lock_guard lock(entry_->mu);
    rec.last = std::move(entry_->last);
  } else {
    rec.last = std::move(last_);
  }
  rec.origin = id.origin;
  rec.user = id.user;
  rec.database = id.database;
  rec.app = id.app;
  send(std::move(rec));
  rec.first.reset();
  rec.last.reset();
  if (scopeInTransaction_) flushRepeats();
  open_ = false;
  explicit_ = false;
  status_ = 'I';
}

void TransactionTracker::openEntry(const ConnectionIdentity& id) {
  if (!entry_) entry_ = std::make_unique<query::OpenTransaction>();
  entry_->idleSinceNs.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(entry_->mu);
    entry_->last = std::move(last_);
    // The identity is the connection's from its login on.
    if (!identityKnown_) {
      entry_->origin = id.origin;
      entry_->app = id.app;
      entry_->user = id.user;
      entry_->database = id.database;
    }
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

void TransactionTracker::closeEntry() {
  if (!registered_) return;
  registered_ = false;
  entry_->startNs.store(0, std::memory_order_release);
  entry_->idleSinceNs.store(0, std::memory_order_release);
  std::lock_guard lock(entry_->mu);
  last_ = std::move(entry_->last);
}

void TransactionTracker::unregister() {
  closeEntry();
  if (!identityKnown_) return;
  query::OpenTransactionRegistry().remove(entry_.get());
  query::OpenTransactionRegistry().observe(lastSeen_);
  identityKnown_ = false;
}

void TransactionTracker::countRepeat(const query::QueryEventPtr& evt, Time ts) {
  if (!scopeInTransaction_) {
    if (repeatsUsed_ > 0 && ts - scopeStart_ >= kSecond) flushRepeats();
    if (repeatsUsed_ == 0) scopeStart_ = ts;
  }
  // Open addressing on the query id's hash: one probe, mostly.
  const std::uint64_t id = evt->QueryID();
  std::size_t i = static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> (64 - kRepeatBits));
  while (repeats_[i].count != 0) {
    if (repeats_[i].queryId == id) {
      // The run that makes it a repeat stands for them all.
      if (++repeats_[i].count == query::kRepeatThreshold) repeatEvents_[repeats_[i].order] = evt;
      return;
    }
    i = (i + 1) & (kRepeatSlots - 1);
  }
  // A scope of more distinct statements than that follows the first ones.
  if (repeatsUsed_ == kRepeatMaxUsed) return;
  RepeatSlot& r = repeats_[i];
  r.queryId = id;
  r.count = 1;
  r.order = static_cast<std::uint8_t>(repeatsUsed_);
  repeatsIndex_[repeatsUsed_++] = static_cast<std::uint8_t>(i);
}

void TransactionTracker::flushRepeats() {
  for (std::size_t k = 0; k < repeatsUsed_; ++k) {
    RepeatSlot& r = repeats_[repeatsIndex_[k]];
    if (r.count >= query::kRepeatThreshold) {
      const query::QueryEventPtr& evt = repeatEvents_[k];
      TransactionRecord rec;
      rec.kind = TransactionRecord::Kind::Repeat;
      rec.start = scopeStart_;
      rec.last = evt;
      rec.origin = evt->Origin();
      rec.user = evt->User();
      rec.database = evt->Database();
      rec.app = evt->ApplicationName();
      rec.repeats = r.count;
      rec.repeatInTransaction = scopeInTransaction_;
      send(std::move(rec));
      repeatEvents_[k].reset();
    }
    r.count = 0;
  }
  repeatsUsed_ = 0;
  scopeInTransaction_ = false;
}

}  // namespace bf::pgsql
