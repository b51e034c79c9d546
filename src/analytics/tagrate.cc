/*
 * Turns each tag pair into a 64-bit key, looks it up in a last-seen sketch, and feeds the rate
 * detector only when the pair is unknown or was last seen too long ago. NewDetector sizes the
 * sketch before it builds the object, so a failure yields an error and no detector, which Factory
 * logs and turns into a null pointer.
 */
#include "analytics/tagrate.h"

#include <lzma.h>

#include <algorithm>

#include "log/log.h"

namespace bf::analytics::tagrate {

std::uint64_t Crc64(std::string_view bytes, std::uint64_t crc) {
  return lzma_crc64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), crc);
}

std::uint64_t TagKey(std::string_view name, std::string_view value) {
  // Chained over the three parts: the same as over the joined text, without building it.
  return Crc64(value, Crc64("=", Crc64(name)));
}

Result<std::unique_ptr<Detector>> Detector::NewDetector(int slots, std::uint32_t timeThreshold, double rate,
                                                        ratedetector::Clock clock) {
  // Negative inputs become 0 before the unsigned casts. With 1000 slots, rate 10 and a window of
  // 60, 2 * 10 * 60 = 1200 wins.
  const auto fromRate = static_cast<std::uint64_t>(std::max(0.0, 2 * rate * timeThreshold));
  const std::uint64_t size = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max(slots, 0)), fromRate);
  auto sketch = lastseen32p::Sketch::NewSketch(size);
  if (!sketch) return sketch.error();
  return std::unique_ptr<Detector>(
      new Detector(std::move(*sketch), ratedetector::Detector::New(rate, std::move(clock)), timeThreshold));
}

void Detector::AddTag(std::string_view name, std::string_view value, transport::Ts now) {
  const std::uint32_t t = now.seconds();
  const auto [last, certainty] = sketch_.LookupAndUpdate(TagKey(name, value), t);
  // A pair exactly one window old counts as new: at t = 1000 with a window of 60, last = 940
  // counts and 941 does not.
  if (certainty != lastseen32p::Seen || static_cast<std::uint32_t>(t - timeThreshold_) >= last) {
    rateDetector_.Inc(1, now.Time());
  }
}

TagRateDetectorFactory Factory(ratedetector::Clock clock) {
  return [clock = std::move(clock)](int slots, std::uint32_t window, double rate) -> std::unique_ptr<TagRateDetector> {
    auto d = Detector::NewDetector(slots, window, rate, clock);
    if (!d) {
      bf::log::Warnf("cannot make the tag rate detector: %s", d.error().text());
      return nullptr;
    }
    return std::move(*d);
  };
}

}  // namespace bf::analytics::tagrate
