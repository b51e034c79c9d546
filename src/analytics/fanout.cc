/*
 * Starts one detached thread that moves events from the input queue to the output queues, waiting
 * on the first group and only trying the rest.
 */
#include "analytics/fanout.h"

#include <thread>

#include "log/log.h"

namespace bf::analytics {

std::vector<QueryEventQueuePtr> FanOut(QueryEventQueuePtr input, std::size_t capacity, int blocking, int nonBlocking,
                                       std::shared_ptr<FanOutDrops> drops) {
  std::vector<QueryEventQueuePtr> outputs;
  // A negative count is taken as zero, so it cannot cancel outputs of the other kind.
  const int total = std::max(blocking, 0) + std::max(nonBlocking, 0);
  for (int i = 0; i < total; ++i) outputs.push_back(std::make_shared<query::QueryEventQueue>(capacity));
  if (drops && drops->size() < outputs.size()) drops.reset();
  // The thread is detached, so it holds its own shared pointers; the queues live on even if the
  // caller releases them.
  std::thread([input = std::move(input), outputs, blocking, drops = std::move(drops)]() {
    while (auto ev = input->recv()) {
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (static_cast<int>(i) < blocking) {
          // A closed output only means its consumer is gone; the others still get the event.
          (void)outputs[i]->send(*ev);
        } else if (!outputs[i]->trySend(*ev)) {
          if (drops) drops->count(i);
          log::Debugln("Fanout did not write to channel!");
        }
      }
    }
    for (auto& out : outputs) out->close();
  }).detach();
  return outputs;
}

}  // namespace bf::analytics
