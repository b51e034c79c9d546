#pragma once

// The query-comment-pattern setting: restricts a statement's sample text to
// (part of) its comments, collected by the digest.

#include <string>
#include <string_view>

#include "common/result.h"

namespace bf::digest {

/// Installs the query-comment-pattern setting used by ApplyCommentsToSample:
/// empty switches the comment restriction off, "*" keeps the whole comment,
/// anything else is a regular expression selecting the part of the comment to
/// keep. An invalid expression fails with
/// "Invalid query-comment-pattern regexp %q : %v" and leaves the setting as it was.
/// Called at start-up, before any decoder runs.
Status SetQueryCommentPattern(std::string_view pattern);

/// Whether the comment restriction is on.
bool QueryCommentPatternSet();

/// Restricts a sample text to the statement's comment.
///
/// @param text the sample text, replaced in place when the restriction applies.
/// @param comments the bytes of the statement's comments collected by the digest.
/// @return true when the text was replaced (possibly by an empty text), false
///         when the restriction is off or the text is empty.
bool ApplyCommentsToSample(std::string& text, std::string_view comments);

}  // namespace bf::digest
