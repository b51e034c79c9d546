#pragma once

// MaskPasswords: hides the password literals of role statements in a statement text.

#include <string>
#include <string_view>

namespace bf::digest {

/// What a password literal is replaced with.
inline constexpr std::string_view kPasswordMask = "'********'";

/// In every statement of `text` that creates or alters a role, user or group
/// (CREATE/ALTER ROLE|USER|GROUP ..., user mappings included), replaces the
/// string literal following the keyword PASSWORD, with any literals that
/// continue it, by kPasswordMask. The text is read with PostgreSQL's lexical
/// rules (quotes, doubled quotes, backslash escapes, E'', U&'' and
/// dollar-quoted strings, quoted identifiers, nested comments), so a
/// password cannot hide in them, nor a keyword be faked by them. Everything
/// else stays byte for byte. Texts without the word "password" are left
/// after one scan. Returns whether anything was replaced.
bool MaskPasswords(std::string& text);

}  // namespace bf::digest
