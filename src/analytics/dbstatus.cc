#include "analytics/dbstatus.h"

#include <mutex>

#include "common/time.h"

namespace bf::analytics::dbstatus {

namespace {
std::mutex mu;
bf::Time checkPoint;  // guarded by mu
}  // namespace

void SetCheckPoint() {
  std::lock_guard lock(mu);
  checkPoint = bf::Time::now();
}

bool IsAlive() {
  std::lock_guard lock(mu);
  return !checkPoint.isZero() && bf::Time::now() - checkPoint < 15 * kSecond;
}

void ResetForTest() {
  std::lock_guard lock(mu);
  checkPoint = bf::Time();
}

}  // namespace bf::analytics::dbstatus
