#pragma once

// Metric-name components: scrubbing of names taken from data, and digit folding.

#include <string>
#include <string_view>

namespace bf {

/// Turns a piece of data (database, user, host, tag...) into a metric name
/// component: digits, lower-case letters and "?" are kept, upper-case letters
/// are lowered, and every run of other bytes becomes one "_". Other bytes
/// before the first kept one are dropped; a trailing "_" stays.
/// "10.1.2.3" gives "10_1_2_3", "  My-DB " gives "my_db_".
std::string ScrubMetricNameComponent(std::string_view text);
/// The same, replacing the contents of `out` (no allocation once `out` has room).
void ScrubMetricNameComponentInto(std::string& out, std::string_view text);

/// Replaces every maximal run of ASCII digits by one "?", so that names that
/// differ only by numbers ("shop_2019", "shop_2020") share one metric.
std::string DigestNumbers(std::string_view text);
/// The same, replacing the contents of `out`.
void DigestNumbersInto(std::string& out, std::string_view text);

}  // namespace bf
