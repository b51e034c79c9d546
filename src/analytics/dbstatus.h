#pragma once

// The liveness checkpoint of the metrics: when a sample was last sent.

#include <functional>

#include "common/time.h"

namespace bf::analytics::dbstatus {

/// Records that a metric sample was just sent (the metrics task calls this).
void SetCheckPoint();
/// True when a metric sample was sent less than 15 seconds ago; false before
/// the first one. Read by the packet statistics task.
bool IsAlive();
/// Forgets the checkpoint (tests).
void ResetForTest();
/// Replaces the clock of the checkpoint; nullptr restores it (tests).
void SetClockForTest(std::function<bf::Time()> now);

}  // namespace bf::analytics::dbstatus
