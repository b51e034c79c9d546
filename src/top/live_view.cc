#include "top/live_view.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <tuple>

#include "top/sqlstate_names.h"
#include "top/text_table.h"

namespace bf::top {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view hay, const std::string& needleLower) {
  return lower(hay).find(needleLower) != std::string::npos;
}

bool anyName(const NameCounts& names, const std::string& needle) {
  return std::any_of(names.begin(), names.end(), [&](const auto& n) { return contains(n.first, needle); });
}

std::string printf1(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Text cut into lines of `width` columns, at most `max` of them.
std::vector<std::string> wrap(const std::string& text, std::size_t width, std::size_t max) {
  std::vector<std::string> out;
  const std::string flat = terminalText(text, 0);
  if (width == 0) {
    out.push_back(flat);
    return out;
  }
  std::size_t at = 0;
  while (at < flat.size() && out.size() < max) {
    // Whole UTF-8 characters: count columns up to width.
    std::size_t end = at, cols = 0;
    while (end < flat.size() && cols < width) {
      ++end;
      while (end < flat.size() && (static_cast<unsigned char>(flat[end]) & 0xC0) == 0x80) ++end;
      ++cols;
    }
    std::string line = flat.substr(at, end - at);
    if (out.size() + 1 == max && end < flat.size()) line = terminalText(flat.substr(at), width);
    out.push_back(line);
    at = end;
  }
  return out;
}

std::string bandName(std::size_t i) {
  if (i + 1 == kBands) return ">1s";
  return "\u2264" + formatMicros(bandBounds()[i] * 1e6);
}

// A line cut to `cols` columns with its spacing kept (terminalText makes one
// space of a run): control characters become spaces.
std::string fitLine(const std::string& line, std::size_t cols) {
  std::string clean = line;
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  if (cols == 0 || displayWidth(clean) <= cols) return clean;
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(clean[i]) & 0xC0) != 0x80;
    if (starts && ++n > cols - 1) break;
    out += clean[i];
  }
  return out + "\u2026";
}

using RowKey = std::tuple<std::string, std::uint64_t, std::string, std::string>;

RowKey keyOf(const StatementRow& r) {
  return {r.action, r.queryId, r.user, r.database};
}

}  // namespace

bool RowFilter::matches(const StatementRow& row) const {
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    const std::size_t colon = word.find(':');
    const std::string field = colon == std::string::npos ? "" : lower(word.substr(0, colon));
    const std::string value = colon == std::string::npos ? lower(word) : lower(word.substr(colon + 1));
    bool ok = false;
    if (field == "user")
      ok = contains(row.user, value) || (row.users > 1 && value.empty());
    else if (field == "db")
      ok = contains(row.database, value) || (row.databases > 1 && value.empty());
    else if (field == "app")
      ok = anyName(row.applications, value);
    else if (field == "client")
      ok = anyName(row.clients, value);
    else {
      const std::string all = lower(word);
      ok = contains(row.digest, all) || contains(row.example, all) || contains(queryIdHex(row.queryId), all);
    }
    if (!ok) return false;
  }
  return true;
}

LiveView::LiveView(SortKey sort, bool fold, double refreshSec)
    : sort_(sort), fold_(fold), refreshSec_(std::clamp(refreshSec, kMinRefreshSec, kMaxRefreshSec)) {}

void LiveView::sortRows(std::vector<StatementRow>& rows, SortKey key) {
  auto value = [key](const StatementRow& r) { return sortValue(r, key); };
  std::stable_sort(rows.begin(), rows.end(), [&](const StatementRow& a, const StatementRow& b) {
    return std::make_tuple(value(a), a.totalUs, a.queryId) > std::make_tuple(value(b), b.totalUs, b.queryId);
  });
}

bool LiveView::addPanel(char key, std::string title, Panel lines) {
  static const std::string kTaken = "qQiftcmper/jkgGd ?h+-\r\n\x1b";
  if (kTaken.find(key) != std::string::npos) return false;
  for (const auto& p : panels_)
    if (p.key == key) return false;
  panels_.push_back({key, std::move(title), std::move(lines)});
  return true;
}

LiveView::Action LiveView::escapeAlone() {
  escape_ = 0;
  if (help_) {
    help_ = false;
  } else if (openPanel_ >= 0) {
    openPanel_ = -1;
  } else if (details_) {
    details_ = false;
  } else if (!filter_.text.empty()) {
    filter_.text.clear();
  } else {
    return Action::None;
  }
  return Action::Redraw;
}

LiveView::Action LiveView::key(char c) {
  if (prompting_) {
    if (c == '\r' || c == '\n') {
      prompting_ = false;
      filter_.text = prompt_;
      selectedIndex_ = scroll_ = 0;
      selectedKey_.reset();
    } else if (c == 27) {
      prompting_ = false;
    } else if (c == 127 || c == 8) {
      while (!prompt_.empty() && (static_cast<unsigned char>(prompt_.back()) & 0xC0) == 0x80) prompt_.pop_back();
      if (!prompt_.empty()) prompt_.pop_back();
    } else if (c == 21) {
      prompt_.clear();
    } else if ((static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) && prompt_.size() < 200) {
      prompt_ += c;
    }
    return Action::Redraw;
  }
  if (escape_ == 1) {
    if (c == '[' || c == 'O') {
      escape_ = 2;
      return Action::None;
    }
    escapeAlone();
  } else if (escape_ == 2) {
    escape_ = 0;
    if (c == 'A') c = 'k';
    else if (c == 'B') c = 'j';
    else if (c == 'H') c = 'g';
    else if (c == 'F') c = 'G';
    else if (c == '5' || c == '6') {
      escape_ = 3;
      escapeDigit_ = c;
      return Action::None;
    } else
      return Action::None;
  } else if (escape_ == 3) {
    escape_ = 0;
    if (c != '~') return Action::None;
    move_ += escapeDigit_ == '5' ? -static_cast<std::ptrdiff_t>(pageRows_) : static_cast<std::ptrdiff_t>(pageRows_);
    return Action::Redraw;
  }
  switch (c) {
    case 27:
      escape_ = 1;
      return Action::None;
    case 'q':
    case 'Q':
      return Action::Quit;
    case 'i':
      mode_ = mode_ == Mode::Interval ? Mode::Cumulative : Mode::Interval;
      return Action::Refresh;
    case 'f':
      fold_ = !fold_;
      selectedKey_.reset();
      return Action::Refresh;
    case '/':
      prompting_ = true;
      prompt_ = filter_.text;
      help_ = false;
      return Action::Redraw;
    case 'j':
      ++move_;
      return Action::Redraw;
    case 'k':
      --move_;
      return Action::Redraw;
    case 'g':
      move_ = -1000000000;
      return Action::Redraw;
    case 'G':
      move_ = 1000000000;
      return Action::Redraw;
    case '\r':
    case '\n':
    case 'd':
      details_ = !details_;
      help_ = false;
      openPanel_ = -1;
      return Action::Redraw;
    case ' ':
      paused_ = !paused_;
      return paused_ ? Action::Redraw : Action::Refresh;
    case '+':
      refreshSec_ = std::min(kMaxRefreshSec, refreshSec_ * 2);
      return Action::Redraw;
    case '-':
      refreshSec_ = std::max(kMinRefreshSec, refreshSec_ / 2);
      return Action::Redraw;
    case '?':
    case 'h':
      help_ = !help_;
      return Action::Redraw;
    default:
      break;
  }
  for (std::size_t p = 0; p < panels_.size(); ++p) {
    if (panels_[p].key == c) {
      openPanel_ = openPanel_ == static_cast<int>(p) ? -1 : static_cast<int>(p);
      details_ = false;
      return Action::Redraw;
    }
  }
  const char* const kKeys = "tcmper";
  static constexpr SortKey kSorts[] = {SortKey::Total, SortKey::Calls, SortKey::Mean,
                                       SortKey::P99,   SortKey::Errors, SortKey::Rows};
  for (int k = 0; kKeys[k] != 0; ++k) {
    if (kKeys[k] == c) {
      sort_ = kSorts[k];
      return Action::Redraw;
    }
  }
  return Action::None;
}

std::vector<std::string> LiveView::helpLines() const {
  std::vector<std::string> lines = {
      "keys:",
      "  i          interval figures (the last refresh) / cumulative figures since start",
      "  t c m p e r  sort by total, calls, mean, p99, errors, rows",
      "  f          fold the rows of users and databases into one per statement",
      "  /          filter: words of the statement, user:NAME db:NAME app:NAME client:ADDR (Enter; Esc clears)",
      "  j k, arrows, PgUp PgDn, g G   select a statement",
      "  Enter, d   details of the selected statement (Esc closes)",
      "  space      pause the display (the capture goes on)",
      "  + -        refresh every 2x longer / shorter (0.5 s to 10 s)",
      "  ?          this help (Esc or ? closes)",
      "  q          quit",
  };
  for (const auto& p : panels_) lines.push_back(std::string("  ") + p.key + "          " + p.title);
  lines.push_back("Latencies are wire times, from the request's capture to the answer's.");
  return lines;
}

std::vector<std::string> LiveView::detailLines(const StatementRow& r, std::size_t cols) const {
  std::vector<std::string> out;
  const std::size_t w = cols;
  auto add = [&](const std::string& s) { out.push_back(w > 0 ? terminalText(s, w) : terminalText(s, 0)); };
  add("-- details: " + queryIdHex(r.queryId) + " " + r.action + ", user " +
      (r.users > 1 ? std::to_string(r.users) + " users" : r.user) + ", db " +
      (r.databases > 1 ? std::to_string(r.databases) + " dbs" : r.database) + " (whole run; Esc closes)");
  for (auto& l : wrap(r.digest, w, 4)) out.push_back(l);
  if (!r.example.empty() && r.example != r.digest) {
    const auto ex = wrap("example: " + r.example, w, 3);
    out.insert(out.end(), ex.begin(), ex.end());
  }
  add("calls " + std::to_string(r.calls) + "  total " + formatMicros(r.totalUs) + "  mean " + formatMicros(r.meanUs) +
      "  p50 " + formatMicros(r.p50Us) + "  p99 " + formatMicros(r.p99Us) + "  max " + formatMicros(r.maxUs) +
      "  rows " + std::to_string(r.rows) + "  errors " + std::to_string(r.errors));
  auto names = [](const NameCounts& v) {
    std::string s;
    for (const auto& [n, c] : v) s += (s.empty() ? "" : ", ") + (n.empty() ? std::string("(none)") : n) + " " + std::to_string(c);
    return s.empty() ? std::string("-") : s;
  };
  add("applications: " + names(r.applications) + "   clients: " + names(r.clients));
  std::uint64_t most = 0;
  for (auto n : r.bands) most = std::max(most, n);
  if (most > 0) {
    add("latency histogram:");
    for (std::size_t i = 0; i < kBands; ++i) {
      if (r.bands[i] == 0) continue;
      const auto bar = static_cast<std::size_t>(std::ceil(30.0 * static_cast<double>(r.bands[i]) / static_cast<double>(most)));
      std::string line = "  " + bandName(i);
      line.append(line.size() < 10 ? 10 - displayWidth(line) : 1, ' ');
      line += printf1("%10.0f ", static_cast<double>(r.bands[i]));
      for (std::size_t k = 0; k < bar; ++k) line += "\u2588";
      out.push_back(fitLine(line, w));
    }
  }
  if (!r.errorCodes.empty()) {
    add("errors by SQLSTATE:");
    for (const auto& e : r.errorCodes) {
      const std::string_view name = sqlstateName(e.code);
      add("  " + e.code + " " + (name.empty() ? std::string("?") : std::string(name)) + " x" + std::to_string(e.count) +
          (e.message.empty() ? "" : ": " + e.message));
    }
  }
  return out;
}

std::vector<std::string> LiveView::render(const std::vector<StatementRow>& input,
                                          const std::optional<StatementRow>& detail, const LiveStatus& st,
                                          std::size_t cols, std::size_t lines) {
  std::vector<std::string> out;
  auto cut = [&](const std::string& s) { return cols > 0 ? terminalText(s, cols) : s; };
  if (lines == 0) return out;

  // The most telling figures first: a narrow terminal cuts the end.
  std::string head = "bf-query-top " + st.source + " | " +
                     (mode_ == Mode::Interval ? "interval " + printf1("%.1f s", st.intervalSec) : std::string("cumulative")) +
                     " | calls/s " + printf1("%.1f", st.callsPerSec) + " | connections " +
                     std::to_string(st.connectionsNow) + " now, " + std::to_string(st.connectionsSeen) +
                     " seen | encrypted not read " + std::to_string(st.encrypted) + (paused_ ? " | PAUSED" : "") +
                     " | sort " + std::string(sortKeyName(sort_)) + (fold_ ? " | folded" : "") + " | events/s " +
                     printf1("%.1f", st.eventsPerSec);
  out.push_back(cut(head));
  if (st.encrypted > 0 && out.size() < lines)
    out.push_back(cut("! " + std::to_string(st.encrypted) +
                      " encrypted connections (SSL/GSSAPI) not read: their statements are missing; clients with "
                      "sslmode=disable or on the local socket can be seen"));
  if (out.size() < lines) {
    std::string second;
    if (prompting_)
      second = "filter: " + prompt_ + "_  (Enter applies, Esc cancels)";
    else
      second = (filter_.text.empty() ? std::string() : "filter \"" + filter_.text + "\" | ") + "refresh " +
               printf1("%.1f s", refreshSec_) + " | decode errors " + std::to_string(st.decodeErrors) +
               " | capture drops " + std::to_string(st.captureDrops) + " | statements kept " +
               std::to_string(st.keptStatements) + (st.foldedStatements ? ", folded " + std::to_string(st.foldedStatements) : "") +
               " | ? help, q quit";
    out.push_back(cut(second));
  }
  if (out.size() >= lines) return out;
  std::size_t room = lines - out.size();

  if (help_) {
    for (const auto& l : helpLines()) {
      if (room == 0) break;
      out.push_back(fitLine(l, cols));
      --room;
    }
    return out;
  }

  std::vector<StatementRow> rows;
  rows.reserve(input.size());
  for (const auto& r : input)
    if (filter_.matches(r)) rows.push_back(r);
  sortRows(rows, sort_);

  // Selection: follow the selected statement as the rows move.
  if (selectedKey_) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const StatementRow& r) { return keyOf(r) == *selectedKey_; });
    if (it != rows.end()) selectedIndex_ = static_cast<std::size_t>(it - rows.begin());
  }
  if (!rows.empty()) {
    std::ptrdiff_t at = static_cast<std::ptrdiff_t>(selectedIndex_) + move_;
    at = std::clamp<std::ptrdiff_t>(at, 0, static_cast<std::ptrdiff_t>(rows.size()) - 1);
    selectedIndex_ = static_cast<std::size_t>(at);
    selectedKey_ = keyOf(rows[selectedIndex_]);
  } else {
    selectedIndex_ = 0;
  }
  move_ = 0;

  std::vector<std::string> panel;
  if (openPanel_ >= 0) {
    panel.push_back(fitLine("-- " + panels_[static_cast<std::size_t>(openPanel_)].title + " (Esc closes)", cols));
    for (auto& l : panels_[static_cast<std::size_t>(openPanel_)].lines(cols)) panel.push_back(fitLine(l, cols));
    const std::size_t maxPanel = room > 4 ? room / 2 : 0;
    if (panel.size() > maxPanel) panel.resize(maxPanel);
  } else if (details_ && !rows.empty()) {
    panel = detailLines(detail ? *detail : rows[selectedIndex_], cols);
    const std::size_t maxPanel = room > 4 ? room / 2 : 0;
    if (panel.size() > maxPanel) panel.resize(maxPanel);
  }
  const std::size_t tableRoom = room - panel.size();  // header line + rows
  if (tableRoom == 0) return out;
  const std::size_t page = tableRoom > 1 ? tableRoom - 1 : 0;
  pageRows_ = std::max<std::size_t>(1, page);
  if (selectedIndex_ < scroll_) scroll_ = selectedIndex_;
  if (page > 0 && selectedIndex_ >= scroll_ + page) scroll_ = selectedIndex_ - page + 1;
  if (scroll_ > 0 && scroll_ + page > rows.size()) scroll_ = rows.size() > page ? rows.size() - page : 0;

  std::vector<StatementRow> shown;
  for (std::size_t i = scroll_; i < rows.size() && shown.size() < page; ++i) shown.push_back(rows[i]);
  const std::string table = renderTable(shown, sort_, cols);
  std::size_t at = 0, line = 0;
  while (at < table.size() && out.size() < lines - panel.size()) {
    const std::size_t nl = table.find('\n', at);
    std::string text = table.substr(at, nl - at);
    if (line == 0 && rows.size() > page && page > 0)
      text = cut(text);  // the header stays as it is; the position goes in the status line
    if (line > 0 && scroll_ + line - 1 == selectedIndex_ && cols > 0) text = "\x1b[7m" + text + "\x1b[0m";
    out.push_back(text);
    at = nl + 1;
    ++line;
  }
  if (rows.empty() && out.size() < lines - panel.size())
    out.push_back(filter_.text.empty() ? (mode_ == Mode::Interval ? "(no statement in the last interval)" : "(no statement yet)")
                                       : "(no statement matches the filter)");
  for (const auto& l : panel) out.push_back(l);
  return out;
}

}  // namespace bf::top
