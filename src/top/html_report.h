#pragma once

// The top-queries report as one self-contained HTML page: inline CSS and SVG
// charts, no scripts and nothing fetched from elsewhere.

#include <string>

#include "top/report_model.h"

namespace bf::top {

/// The page: a summary line of the run, the top statements table (each
/// statement's full digest and an example text open on click), statements
/// per second and p50/p99 latency over time of the leading statements, the
/// latency bands and the errors by SQLSTATE with examples. Every text from
/// the capture is escaped.
std::string reportHtml(const Report& report);

}  // namespace bf::top
