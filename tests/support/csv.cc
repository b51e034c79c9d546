/*
 * Splits CSV text into rows of strings in one pass over the characters, and turns a file's rows
 * into maps keyed by its header. readCsvWithHeader loads the whole file, passes it to parseCsv and
 * takes record 0 as the column names.
 */
#include "support/csv.h"

#include <fstream>
#include <sstream>

namespace bf::testing {

std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote inside quotes is one literal quote, so "a""b" yields a"b; skipping the
      // second keeps it from closing the field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else if (c != '\r') {
      field.push_back(c);
    }
  }
  // Keeps a last record that lacks a line feed; text ending in one leaves both empty and adds no
  // row.
  if (!field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::map<std::string, std::string>> readCsvWithHeader(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const auto recs = parseCsv(ss.str());
  std::vector<std::map<std::string, std::string>> rows;
  // Starting past the header also means empty input never touches recs[0]. Short records lack the
  // missing columns, and surplus fields are dropped.
  for (std::size_t r = 1; r < recs.size(); ++r) {
    std::map<std::string, std::string> row;
    for (std::size_t k = 0; k < recs[0].size() && k < recs[r].size(); ++k) row[recs[0][k]] = recs[r][k];
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace bf::testing
