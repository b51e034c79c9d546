#pragma once

// The top-queries report as a JSON document, for scripts.

#include <nlohmann/json.hpp>
#include <string>

#include "top/report_model.h"

namespace bf::top {

/// How the table's p50 and p99 are computed, as the help and the reports say it.
extern const char* const kQuantileMethod;

/// The whole report: the run's summary, every statement by total time, the
/// timeline of the leading statements, the latency bands and the errors.
/// Times are in microseconds.
nlohmann::json reportJson(const Report& report);

/// The document as text; text from the capture that is not valid UTF-8 is
/// replaced, never fatal.
std::string reportJsonText(const Report& report);

}  // namespace bf::top
