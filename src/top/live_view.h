#pragma once

// The live top-queries screen: its state (interval or cumulative figures,
// sort column, folding, filter, selection and scrolling, pause, refresh
// interval, details and help) changed by keys, and the screen drawn from a
// snapshot of the statements to fit any terminal size, header first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "top/statement_stats.h"

namespace bf::top {

/// What the capture side shows in the header.
struct LiveStatus {
  std::string source;  ///< "lo", "any"...
  double eventsPerSec = 0;
  double callsPerSec = 0;
  std::uint64_t connectionsNow = 0;
  std::uint64_t connectionsSeen = 0;
  std::uint64_t encrypted = 0;  ///< connections seen encrypted, not read
  std::uint64_t decodeErrors = 0;
  std::uint64_t captureDrops = 0;
  double intervalSec = 0;  ///< the period of the interval figures
  std::size_t keptStatements = 0;
  std::uint64_t foldedStatements = 0;
};

/// A filter typed after "/": "user:NAME", "db:NAME", "app:NAME",
/// "client:ADDRESS" or a text found in the statement (all case-insensitive,
/// parts of the name or text; several words must all match).
struct RowFilter {
  std::string text;
  bool matches(const StatementRow& row) const;
};

class LiveView {
public:
  enum class Mode { Interval, Cumulative };
  /// What a key asks of the tool.
  enum class Action { None, Redraw, Refresh, Quit };

  static constexpr double kMinRefreshSec = 0.5;
  static constexpr double kMaxRefreshSec = 10;

  explicit LiveView(SortKey sort = SortKey::Total, bool fold = false, double refreshSec = 1.0);

  /// One key read from the terminal (escape sequences a byte at a time).
  Action key(char c);
  /// An escape key alone (no sequence followed within a short time).
  Action escapeAlone();
  bool inEscape() const { return escape_ != 0; }

  /// The screen for a terminal of `cols` x `lines` (0 cols: no cut), one
  /// string per line, never more than `lines`. `rows` are the statements of
  /// the current mode with their rates; `detail` the whole-run figures of
  /// the selected statement when details are open.
  std::vector<std::string> render(const std::vector<StatementRow>& rows, const std::optional<StatementRow>& detail,
                                  const LiveStatus& status, std::size_t cols, std::size_t lines);

  Mode mode() const { return mode_; }
  SortKey sort() const { return sort_; }
  bool fold() const { return fold_; }
  bool paused() const { return paused_; }
  bool detailsOpen() const { return details_; }
  double refreshSec() const { return refreshSec_; }
  const RowFilter& filter() const { return filter_; }
  /// The selected statement's key (action, query id, user, database), if any.
  const std::optional<std::tuple<std::string, std::uint64_t, std::string, std::string>>& selected() const {
    return selectedKey_;
  }

  /// Rows ordered by `key` as the aggregate orders them.
  static void sortRows(std::vector<StatementRow>& rows, SortKey key);

  /// A panel of lines a key opens below the table in place of the details
  /// (the lines for a width of `cols`, called at each draw; their spacing is
  /// kept, control characters become spaces); its key is listed in the help. Keys the view uses already are refused (false).
  using Panel = std::function<std::vector<std::string>(std::size_t cols)>;
  bool addPanel(char key, std::string title, Panel lines);

private:
  struct NamedPanel {
    char key;
    std::string title;
    Panel lines;
  };

  std::vector<std::string> helpLines() const;
  std::vector<std::string> detailLines(const StatementRow& row, std::size_t cols) const;

  Mode mode_ = Mode::Interval;
  SortKey sort_;
  bool fold_;
  double refreshSec_;
  bool paused_ = false;
  bool details_ = false;
  bool help_ = false;
  bool prompting_ = false;
  std::string prompt_;
  RowFilter filter_;
  int escape_ = 0;  ///< 1 after ESC, 2 after ESC [, 3 after ESC [ 5 or 6
  char escapeDigit_ = 0;
  std::size_t selectedIndex_ = 0;
  std::size_t scroll_ = 0;
  std::size_t pageRows_ = 10;
  std::ptrdiff_t move_ = 0;  ///< selection moves asked since the last render
  std::optional<std::tuple<std::string, std::uint64_t, std::string, std::string>> selectedKey_;
  std::vector<NamedPanel> panels_;
  int openPanel_ = -1;  ///< index in panels_, or -1
};

}  // namespace bf::top
