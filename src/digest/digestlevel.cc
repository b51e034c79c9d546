#include "digest/digestlevel.h"

#include <atomic>

namespace bf::digest {
namespace {

// Flag set of each step: step 1 strips SELECT, UPDATE and INSERT columns.
constexpr uint32_t kLevelFlags[2] = {0, kStripSelectColumns | kStripUpdateColumns | kStripInsertColumns};
constexpr int kHighestStep = 1;

// Read for every statement digested, written when the level changes: one
// atomic word, so that readers take no lock.
std::atomic<uint32_t> gLevelFlags{kLevelFlags[0]};
std::atomic<int> gLevelStep{0};

void storeFlags(int step) {
  gLevelFlags.store(kLevelFlags[step], std::memory_order_relaxed);
  gLevelStep.store(step, std::memory_order_relaxed);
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

int CurrentLevelStep() {
  return gLevelStep.load(std::memory_order_relaxed);
}

SqlDigestFlags CurrentLevelFlags() {
  return gLevelFlags.load(std::memory_order_relaxed);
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
