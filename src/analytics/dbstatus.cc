/*
 * Keeps the time of the last checkpoint under one mutex and compares it with a replaceable clock
 * to tell whether it is recent.
 */
#include "analytics/dbstatus.h"

#include <mutex>

#include "common/time.h"

namespace bf::analytics::dbstatus {

namespace {
std::mutex mu;
bf::Time checkPoint;  // guarded by mu
std::function<bf::Time()> clock;  // guarded by mu; none: the wall clock
// Reads clock, so the caller must hold mu.
bf::Time now() { return clock ? clock() : bf::Time::now(); }
}  // namespace

void SetCheckPoint() {
  std::lock_guard lock(mu);
  checkPoint = now();
}

bool IsAlive() {
  std::lock_guard lock(mu);
  // The bound is strict: at exactly 15 seconds the answer is already false.
  return !checkPoint.isZero() && now() - checkPoint < 15 * kSecond;
}

void SetClockForTest(std::function<bf::Time()> fn) {
  std::lock_guard lock(mu);
  clock = std::move(fn);
}

void ResetForTest() {
  std::lock_guard lock(mu);
  checkPoint = bf::Time();
}

}  // namespace bf::analytics::dbstatus
