#pragma once

// PostgreSQL's condition names of SQLSTATE error codes ("42601" ->
// "syntax_error"), from the server's own table of error codes.

#include <string_view>

namespace bf::top {

/// The condition name of a code; for a code the table lacks, the name of its
/// class ("42xxx" -> "syntax_error_or_access_rule_violation"); else empty.
std::string_view sqlstateName(std::string_view code);

}  // namespace bf::top
