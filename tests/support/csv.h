#pragma once

// RFC 4180 CSV for tests that compare with a server's csvlog or a recorded log.

#include <map>
#include <string>
#include <vector>

namespace bf::testing {

/// Records of a CSV text; quoted fields may hold commas, doubled quotes and
/// line feeds.
std::vector<std::vector<std::string>> parseCsv(const std::string& text);

/// The records of a CSV file with a header line, each as a map from column
/// name to value. An unreadable file gives no rows.
std::vector<std::map<std::string, std::string>> readCsvWithHeader(const std::string& path);

}  // namespace bf::testing
