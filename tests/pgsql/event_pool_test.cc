// The recycling of query event records.

#include "pgsql/event_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bf::pgsql {
namespace {

const std::string kDb = "bench", kClient = "127.0.0.1", kUser = "app", kApp = "an application name of some length";
const Time kTs = Time::fromUnixNanos(1700000000000000000LL);

// Sets `*gone` when destroyed: shows when a record's deferred text is dropped.
class FlagText final : public DeferredText {
public:
  explicit FlagText(std::atomic<bool>* gone) : gone_(gone) {}
  ~FlagText() override { gone_->store(true); }
  std::string render() override { return "SELECT 'rendered'"; }

private:
  std::atomic<bool>* gone_;
};

// Gives every member a value a new record does not have.
void dirty(QueryEvent& e, std::atomic<bool>* gone) {
  e.verb = "update";
  e.text = std::string(300, 't');
  e.digest = std::string(200, 'd');
  e.errors = "23505";
  e.errorMessage = "duplicate key value violates unique constraint";
  e.tags = {{"a", "b"}, {"CID", "42"}};
  e.uncookedText = std::make_unique<FlagText>(gone);
  e.duration = 5;
  e.affectedRows = 7;
  e.warnings = 2;
  e.flags = kFlagCursorOp | kFlagEndUnknown | kFlagTextCut | kFlagRowsUnknown;
  e.truncated = true;
  e.textEmptyReason = "sampling-disabled";
  e.textFinal.store(true);
}

void expectSame(QueryEvent& got, QueryEvent& want) {
  EXPECT_EQ(got.QueryID(), want.QueryID());
  EXPECT_EQ(got.Database(), want.Database());
  EXPECT_EQ(got.Origin(), want.Origin());
  EXPECT_EQ(got.User(), want.User());
  EXPECT_EQ(got.ApplicationName(), want.ApplicationName());
  EXPECT_EQ(got.Action(), want.Action());
  EXPECT_EQ(got.Verb(), want.Verb());
  EXPECT_EQ(got.Digest(), want.Digest());
  EXPECT_EQ(got.DigestIsTruncated(), want.DigestIsTruncated());
  EXPECT_EQ(got.Error(), want.Error());
  EXPECT_EQ(got.ErrorMessage(), want.ErrorMessage());
  EXPECT_EQ(got.Tags(), want.Tags());
  EXPECT_EQ(got.Timestamp().unixNanos(), want.Timestamp().unixNanos());
  EXPECT_EQ(got.Duration().nanoseconds(), want.Duration().nanoseconds());
  EXPECT_EQ(got.AffectedRows(), want.AffectedRows());
  EXPECT_EQ(got.Warnings(), want.Warnings());
  EXPECT_EQ(got.ConnectionId(), want.ConnectionId());
  EXPECT_EQ(got.IsCursorOp(), want.IsCursorOp());
  EXPECT_EQ(got.EndUnknown(), want.EndUnknown());
  EXPECT_EQ(got.TextCut(), want.TextCut());
  EXPECT_EQ(got.RowsUnknown(), want.RowsUnknown());
  EXPECT_EQ(got.TextEmptyReason(), want.TextEmptyReason());
  EXPECT_EQ(got.TextIsEmpty(), want.TextIsEmpty());
  EXPECT_EQ(got.textFinal.load(), want.textFinal.load());
  EXPECT_EQ(got.uncookedText == nullptr, want.uncookedText == nullptr);
  EXPECT_EQ(got.Text(), want.Text());
}

TEST(EventPool, ARecycledRecordReadsAsANewOneAndKeepsItsStorage) {
  EventPool pool(4);
  std::atomic<bool> gone{false};
  auto first = pool.acquire(1, kDb, kClient, kUser, kApp, "execute", 99, kTs);
  const QueryEvent* slot = first.get();
  dirty(*first, &gone);
  std::weak_ptr<QueryEvent> watcher = first;
  first.reset();
  // The last owner's release drops the deferred text at once; the slot waits
  // for the weak owner too.
  EXPECT_TRUE(gone.load());
  EXPECT_EQ(pool.freeCount(), 0u);
  watcher.reset();
  ASSERT_EQ(pool.freeCount(), 1u);

  auto again = pool.acquire(2, "db2", "10.0.0.1", "u2", "psql", "query", 7, kTs + Duration(1000));
  EXPECT_EQ(again.get(), slot);
  EXPECT_GE(again->text.capacity(), 300u);
  EXPECT_GE(again->digest.capacity(), 200u);
  QueryEvent fresh(2, "db2", "10.0.0.1", "u2", "psql", "query", 7, kTs + Duration(1000));
  expectSame(*again, fresh);
  EXPECT_EQ(pool.liveSlots(), 1u);
}

TEST(EventPool, KeepsAtMostItsBoundAndGivesBackLongStrings) {
  EventPool pool(2);
  std::vector<std::shared_ptr<QueryEvent>> held;
  for (int i = 0; i < 5; ++i) held.push_back(pool.acquire(i, kDb, kClient, kUser, kApp, "query", 1, kTs));
  EXPECT_EQ(pool.liveSlots(), 5u);
  held[0]->text.assign(EventPool::kMaxKeptString + 1, 'x');
  held[1]->text.assign(100, 'y');
  held.clear();
  EXPECT_EQ(pool.freeCount(), 2u);
  EXPECT_EQ(pool.liveSlots(), 2u);
  // The free list is last in, first out: the record of held[1] comes first.
  auto a = pool.acquire(0, kDb, kClient, kUser, kApp, "query", 1, kTs);
  auto b = pool.acquire(0, kDb, kClient, kUser, kApp, "query", 1, kTs);
  EXPECT_GE(a->text.capacity(), 100u);
  EXPECT_LT(b->text.capacity(), EventPool::kMaxKeptString);
  EXPECT_TRUE(a->text.empty() && b->text.empty());
}

// One decoder thread makes events; consumers on other threads read them,
// render deferred texts and let them go in any order (run under
// ThreadSanitizer with the other tests).
TEST(EventPool, RecordsGoAroundBetweenThreads) {
  EventPool pool(64);
  constexpr int kEvents = 20000, kConsumers = 3;
  std::vector<std::vector<std::shared_ptr<QueryEvent>>> inboxes(kConsumers);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<int> mismatches{0};
  std::atomic<bool> unused{false};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&, c] {
      std::vector<std::shared_ptr<QueryEvent>> mine;
      for (;;) {
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return done || !inboxes[c].empty(); });
          if (inboxes[c].empty() && done) return;
          mine.swap(inboxes[c]);
        }
        for (auto& e : mine) {
          const std::string want =
              e->QueryID() % 2 == 1 ? "SELECT 'rendered'" : "SELECT " + std::to_string(e->QueryID());
          if (e->Text() != want || e->Database() != kDb) mismatches.fetch_add(1);
        }
        mine.clear();
      }
    });
  for (int i = 0; i < kEvents; ++i) {
    auto e = pool.acquire(i, kDb, kClient, kUser, kApp, "execute", 1, kTs);
    if (!e->text.empty() || e->uncookedText) mismatches.fetch_add(1);
    if (i % 2 == 1) {
      e->uncookedText = std::make_unique<FlagText>(&unused);
    } else {
      e->text = "SELECT " + std::to_string(i);
      e->textFinal.store(true);
    }
    std::lock_guard lock(mu);
    for (auto& box : inboxes) box.push_back(e);
    cv.notify_all();
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(pool.liveSlots(), pool.freeCount());
  EXPECT_LE(pool.liveSlots(), 64u);
}

}  // namespace
}  // namespace bf::pgsql
