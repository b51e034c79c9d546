#include "digest/digestlevel.h"

#include <mutex>
#include <shared_mutex>

namespace bf::digest {
namespace {

// Flag set of each step: step 1 strips SELECT, UPDATE and INSERT columns.
constexpr uint32_t kLevelFlags[2] = {0, kStripSelectColumns | kStripUpdateColumns | kStripInsertColumns};
constexpr int kHighestStep = 1;

std::shared_mutex& levelLock() {
  static std::shared_mutex m;
  return m;
}
uint32_t gLevelFlags = kLevelFlags[0];

void storeFlags(int step) {
  std::unique_lock lock(levelLock());
  gLevelFlags = kLevelFlags[step];
}

}  // namespace

bool Level::Increase() {
  if (step_ >= kHighestStep) {
    return false;
  }
  ++step_;
  storeFlags(step_);
  return true;
}

void Level::Reset() {
  step_ = 0;
  storeFlags(0);
}

int Level::step() const {
  return step_;
}

SqlDigestFlags CurrentLevelFlags() {
  std::shared_lock lock(levelLock());
  return gLevelFlags;
}

Level& PgsqlLevel() {
  static Level level;
  return level;
}

LevelController* LevelForAgent(std::string_view agentSegment) {
  if (agentSegment == "bf_pgsql_query") {
    return &PgsqlLevel();
  }
  return nullptr;
}

}  // namespace bf::digest
