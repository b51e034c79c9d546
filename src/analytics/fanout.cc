#include "analytics/fanout.h"

#include <thread>

#include "log/log.h"

namespace bf::analytics {

std::vector<EventSpanQueuePtr> FanOut(QueryEventQueuePtr input, std::size_t capacity, int blocking, int nonBlocking,
                                      std::shared_ptr<FanOutDrops> drops) {
  std::vector<EventSpanQueuePtr> outputs;
  const int total = std::max(blocking, 0) + std::max(nonBlocking, 0);
  for (int i = 0; i < total; ++i) {
    outputs.push_back(std::make_shared<query::EventSpanQueue>(std::max<std::size_t>(capacity, 1)));
    EnableEventBatching(*outputs.back());
  }
  EnableEventBatching(*input);
  if (drops && drops->size() < outputs.size()) drops.reset();
  std::thread([input = std::move(input), outputs, blocking, drops = std::move(drops)]() {
    // Whole batches in and out: one wake-up and one lock round trip per batch
    // and output, not per event, and one reference to the batch per output.
    // The batches come from, and go back to, a free list with their storage.
    for (;;) {
      auto batch = SharedBatch<query::QueryEventPtr>::Make();
      // A batch holds at most what the queue holds: a new one gets that room
      // at once, rather than growing to it over many later batches.
      batch.mutableItems().reserve(input->capacity());
      if (!input->recvBatch(batch.mutableItems())) break;
      if (batch.items().empty()) continue;
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        const bool last = i + 1 == outputs.size();
        query::EventSpan span(last ? std::move(batch) : batch);
        if (static_cast<int>(i) < blocking) {
          // A closed output only means its consumer is gone; the others still get the events.
          (void)outputs[i]->send(std::move(span));
          continue;
        }
        // What does not fit at this moment is lost for this consumer alone.
        const std::size_t events = span.size();
        const std::size_t sent = outputs[i]->trySendPart(span);
        for (std::size_t k = sent; k < events; ++k) {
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
