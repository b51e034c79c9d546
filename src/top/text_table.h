#pragma once

// The top statements as an aligned text table for a terminal or a pipe.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "top/statement_stats.h"

namespace bf::top {

/// A duration given in microseconds in a short human form: "812us",
/// "12.35ms", "1.234s", "2m03s".
std::string formatMicros(double us);

/// A text cut to `width` terminal columns (UTF-8 characters counted as one
/// column each), ending in "…" when cut. Control characters (C0, DEL and the
/// C1 range U+0080..U+009F) and runs of white space become one space, and
/// bytes that are not well-formed UTF-8 become U+FFFD, so that text from the
/// wire cannot move the cursor, break the line or set a window title.
std::string terminalText(std::string_view text, std::size_t width);

/// Terminal columns of UTF-8 text (one a character).
std::size_t displayWidth(std::string_view text);

/// The table of `rows`: a header line and one line per statement, each ending
/// in "\n". The column the rows are sorted by is marked with "*" after its
/// name. With `whoColumns`, user, database and (when any is known)
/// application columns follow the figures. With `width` > 0 every line fits
/// in that many columns: the statement column takes what is left and, when
/// too little is, the least useful columns go first (app, db, user, max,
/// p50, rows, mean, calls/s). With 0 nothing is cut.
std::string renderTable(const std::vector<StatementRow>& rows, SortKey sortedBy, std::size_t width,
                        bool whoColumns = true);

}  // namespace bf::top
