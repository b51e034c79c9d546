#pragma once

// The tag rate detector: how fast new tag name/value pairs appear.

#include <cstdint>
#include <memory>
#include <string_view>

#include "analytics/lastseen32p.h"
#include "analytics/query_metrics.h"
#include "analytics/ratedetector.h"
#include "common/result.h"
#include "transport/timestamp.h"

namespace bf::analytics::tagrate {

/// CRC-64 with the ECMA-182 polynomial, reflected, all-ones initial value and
/// final inversion (the parameters of the xz format), continued from `crc`
/// (0 to start).
std::uint64_t Crc64(std::string_view bytes, std::uint64_t crc = 0);

/// The key of a tag pair: the CRC-64 of name + "=" + value.
std::uint64_t TagKey(std::string_view name, std::string_view value);

/// Counts a tag pair as new when the sketch has not seen it within the time
/// window, and watches the rate of new pairs with a rate detector.
class Detector : public TagRateDetector {
public:
  /// A detector whose sketch holds max(slots, 2 * rate * window) pairs and
  /// whose rate detector has `rate` as threshold. Fails when the sketch
  /// cannot be sized.
  static Result<std::unique_ptr<Detector>> NewDetector(int slots, std::uint32_t timeThreshold, double rate,
                                                       ratedetector::Clock clock = bf::Time::now);

  void AddTag(std::string_view name, std::string_view value, transport::Ts now) override;
  bool Primed() const override { return rateDetector_.Primed(); }
  bool HighRate() const override { return rateDetector_.HighRate(); }
  double PreviousAvgRate() const override { return rateDetector_.previousAvgRate(); }

  const ratedetector::Detector& rateDetector() const { return rateDetector_; }
  const lastseen32p::Sketch& sketch() const { return sketch_; }

private:
  Detector(lastseen32p::Sketch sketch, ratedetector::Detector rd, std::uint32_t timeThreshold)
      : sketch_(std::move(sketch)), rateDetector_(std::move(rd)), timeThreshold_(timeThreshold) {}

  lastseen32p::Sketch sketch_;
  ratedetector::Detector rateDetector_;
  std::uint32_t timeThreshold_;
};

/// The metrics task's factory of tag rate detectors; a sketch that cannot be
/// made is logged and leaves the task without a detector.
TagRateDetectorFactory Factory(ratedetector::Clock clock = bf::Time::now);

}  // namespace bf::analytics::tagrate
