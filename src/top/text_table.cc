#include "top/text_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>

namespace bf::top {

namespace {

std::string printf1(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

struct Column {
  const char* name;
  std::size_t width;
  int dropOrder;  // 0: never dropped; lower goes first
  std::optional<SortKey> key;
  std::function<std::string(const StatementRow&)> cell;
  bool text = false;  // left-aligned, cut to kMaxTextColumn
};

constexpr std::size_t kMaxTextColumn = 14;

std::string who(const std::string& name, std::size_t n, const char* many) {
  if (n > 1) return std::to_string(n) + " " + many;
  return name;
}

}  // namespace

std::string formatMicros(double us) {
  if (us < 1000) return printf1("%.0fus", us);
  if (us < 1e6) return printf1(us < 1e5 ? "%.2fms" : "%.1fms", us / 1000);
  if (us < 60e6) return printf1("%.3fs", us / 1e6);
  const auto secs = static_cast<long long>(std::llround(us / 1e6));
  char buf[64];
  if (secs < 3600)
    std::snprintf(buf, sizeof buf, "%lldm%02llds", secs / 60, secs % 60);
  else
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", secs / 3600, secs / 60 % 60);
  return buf;
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i] (1 for ASCII), 0 when
// the bytes there are not one; `cp` receives its code point.
std::size_t utf8At(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = 0;
  std::uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string terminalText(std::string_view text, std::size_t width) {
  std::string out;
  out.reserve(std::min(text.size(), width * 4));
  std::size_t cols = 0;
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8At(text, i, cp);
    // C0 and C1 controls (U+0080..U+009F: CSI, OSC...) are shown as a space,
    // never written for a terminal to act on.
    if (n != 0 && (cp < 0x20 || cp == ' ' || (cp >= 0x7F && cp <= 0x9F))) {
      space = !out.empty();
      i += n;
      continue;
    }
    // A byte that is not well-formed UTF-8 is shown as U+FFFD: alone, 0x9B
    // is CSI to a terminal in an 8-bit mode.
    const std::string_view piece = n != 0 ? text.substr(i, n) : std::string_view("\xEF\xBF\xBD");
    i += n != 0 ? n : 1;
    const std::size_t need = cols + (space ? 1 : 0) + 1;
    if (width > 0 && need > width) {
      // Make room for the ellipsis by taking back the last character.
      if (cols >= width) {
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
        if (!out.empty()) out.pop_back();
        --cols;
      }
      while (!out.empty() && out.back() == ' ') {
        out.pop_back();
        --cols;
      }
      out += "\u2026";
      return out;
    }
    if (space) {
      out += ' ';
      ++cols;
      space = false;
    }
    ++cols;
    out += piece;
  }
  return out;
}

std::size_t displayWidth(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string renderTable(const std::vector<StatementRow>& rows, SortKey sortedBy, std::size_t width, bool whoColumns) {
  auto count = [](std::uint64_t v) { return std::to_string(v); };
  std::vector<Column> cols = {
      {"calls", 8, 0, SortKey::Calls, [&](const StatementRow& r) { return count(r.calls); }},
      {"calls/s", 8, 8, std::nullopt, [](const StatementRow& r) { return printf1("%.1f", r.callsPerSec); }},
      {"total", 9, 0, SortKey::Total, [](const StatementRow& r) { return formatMicros(r.totalUs); }},
      {"mean", 8, 7, SortKey::Mean, [](const StatementRow& r) { return formatMicros(r.meanUs); }},
      {"p50", 8, 5, std::nullopt, [](const StatementRow& r) { return formatMicros(r.p50Us); }},
      {"p99", 8, 0, SortKey::P99, [](const StatementRow& r) { return formatMicros(r.p99Us); }},
      {"max", 8, 4, std::nullopt, [](const StatementRow& r) { return formatMicros(r.maxUs); }},
      {"rows", 8, 6, SortKey::Rows, [&](const StatementRow& r) { return count(r.rows); }},
      {"errors", 7, 0, SortKey::Errors, [&](const StatementRow& r) { return count(r.errors); }},
  };
  if (whoColumns) {
    bool anyApp = false;
    for (const auto& r : rows)
      for (const auto& [name, n] : r.applications) anyApp = anyApp || !name.empty();
    cols.push_back({"user", 5, 3, std::nullopt, [](const StatementRow& r) { return who(r.user, r.users, "users"); }, true});
    cols.push_back({"db", 3, 2, std::nullopt, [](const StatementRow& r) { return who(r.database, r.databases, "dbs"); },
                    true});
    if (anyApp)
      cols.push_back({"app", 4, 1, std::nullopt,
                      [](const StatementRow& r) {
                        if (r.applications.empty()) return std::string();
                        return r.applications.size() > 1 ? r.applications.front().first + "+" : r.applications.front().first;
                      },
                      true});
  }
  // Cells are computed once; columns widen to their longest cell.
  std::vector<std::vector<std::string>> cells(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (auto& c : cols) {
      cells[i].push_back(c.text ? terminalText(c.cell(rows[i]), kMaxTextColumn) : c.cell(rows[i]));
      c.width = std::max(c.width, displayWidth(cells[i].back()) + 1);
    }
  constexpr std::size_t kMinStatement = 24;
  std::vector<bool> shown(cols.size(), true);
  auto used = [&] {
    std::size_t w = 0;
    for (std::size_t k = 0; k < cols.size(); ++k)
      if (shown[k]) w += cols[k].width + 1;
    return w;
  };
  if (width > 0) {
    for (int order = 1; order <= 8 && used() + kMinStatement > width; ++order)
      for (std::size_t k = 0; k < cols.size(); ++k)
        if (cols[k].dropOrder == order) shown[k] = false;
  }
  const std::size_t statementWidth = width > 0 ? (width > used() ? width - used() : 1) : 0;

  std::string out;
  auto pad = [&](const std::string& s, std::size_t w, bool left) {
    const std::size_t n = displayWidth(s);
    if (left) out += s;
    if (n < w) out.append(w - n, ' ');
    if (!left) out += s;
  };
  for (std::size_t k = 0; k < cols.size(); ++k) {
    if (!shown[k]) continue;
    std::string name = cols[k].name;
    if (cols[k].key == sortedBy) name += '*';
    pad(name, cols[k].width, cols[k].text);
    out += ' ';
  }
  out += width > 0 ? terminalText("statement", statementWidth) : "statement";
  out += '\n';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t k = 0; k < cols.size(); ++k) {
      if (!shown[k]) continue;
      pad(cells[i][k], cols[k].width, cols[k].text);
      out += ' ';
    }
    std::string text = rows[i].digest;
    if (rows[i].action != "query") text = "[" + rows[i].action + "] " + text;
    out += terminalText(text, statementWidth);
    out += '\n';
  }
  return out;
}

}  // namespace bf::top
