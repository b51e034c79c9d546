#include "analytics/fanout.h"

#include <thread>

#include "log/log.h"

namespace bf::analytics {

void EnableEventBatching(query::QueryEventQueue& queue) {
  queue.setBatching(std::max<std::size_t>(queue.capacity() * 3 / 4, 1), kEventBatchLinger);
}

std::vector<QueryEventQueuePtr> FanOut(QueryEventQueuePtr input, std::size_t capacity, int blocking, int nonBlocking,
                                       std::shared_ptr<FanOutDrops> drops) {
  std::vector<QueryEventQueuePtr> outputs;
  const int total = std::max(blocking, 0) + std::max(nonBlocking, 0);
  for (int i = 0; i < total; ++i) {
    outputs.push_back(std::make_shared<query::QueryEventQueue>(capacity));
    EnableEventBatching(*outputs.back());
  }
  EnableEventBatching(*input);
  if (drops && drops->size() < outputs.size()) drops.reset();
  std::thread([input = std::move(input), outputs, blocking, drops = std::move(drops)]() {
    // Whole batches in and out: one wake-up and one lock round trip per batch
    // and output, not per event. The buffers keep their storage.
    std::vector<query::QueryEventPtr> batch, copy;
    while (input->recvBatch(batch)) {
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        const bool last = i + 1 == outputs.size();
        if (last) {
          copy.swap(batch);
        } else {
          copy.assign(batch.begin(), batch.end());
        }
        if (static_cast<int>(i) < blocking) {
          // A closed output only means its consumer is gone; the others still get the events.
          (void)outputs[i]->sendAll(copy);
          continue;
        }
        // What does not fit at this moment is lost for this consumer alone.
        const std::size_t sent = outputs[i]->trySendSome(copy);
        for (std::size_t k = sent; k < copy.size(); ++k) {
          if (drops) drops->count(i);
          log::Debugln("Fanout did not write to channel!");
        }
        copy.clear();
      }
    }
    for (auto& out : outputs) out->close();
  }).detach();
  return outputs;
}

}  // namespace bf::analytics
