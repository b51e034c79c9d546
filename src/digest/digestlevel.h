#pragma once

// Digest levels: a process-wide step counter that the sample and digest task
// raises when too many distinct digests appear. Each step carries a digest
// flag set that makes digests coarser; nothing lowers the level while the
// process runs.

#include <cstdint>
#include <string_view>

#include "digest/digest.h"

namespace bf::digest {

/// The interface the sample and digest task raises the level through.
class LevelController {
public:
  virtual ~LevelController() = default;
  /// Moves to the next step and answers true; answers false (changing
  /// nothing) once the highest step is reached.
  virtual bool Increase() = 0;
  /// Moves back to step 0.
  virtual void Reset() = 0;
};

/// The PostgreSQL agent's level: steps 0 (no extra flags) and 1 (strip
/// SELECT, UPDATE and INSERT columns).
class Level : public LevelController {
public:
  bool Increase() override;
  void Reset() override;
  /// The current step.
  int step() const;

private:
  int step_ = 0;
};

/// The flag set of the step the PostgreSQL level is at (read lock).
SqlDigestFlags CurrentLevelFlags();

/// The step the PostgreSQL level is at, readable from any thread.
int CurrentLevelStep();

/// The process's PostgreSQL level object.
Level& PgsqlLevel();

/// The level controller of an agent chosen by its metric segment:
/// "bf_pgsql_query" gives the PostgreSQL level; any other segment nullptr.
LevelController* LevelForAgent(std::string_view agentSegment);

}  // namespace bf::digest
