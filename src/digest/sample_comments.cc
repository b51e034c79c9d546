#include "digest/sample_comments.h"

#include <atomic>
#include <memory>

#include <re2/re2.h>

#include "common/format.h"

namespace bf::digest {

namespace {

// The comment restriction is set once at start-up and read by every decoder
// thread, so it is published as an immutable object behind an atomic pointer.
struct CommentPattern {
  bool wholeComment = false;
  std::unique_ptr<RE2> re;
};

std::atomic<std::shared_ptr<const CommentPattern>>& commentPattern() {
  static std::atomic<std::shared_ptr<const CommentPattern>> p;
  return p;
}

// Whether a pattern is set, read before the pattern itself: loading the shared
// pointer takes a lock and a reference, a cost every statement would pay while
// no pattern is configured.
std::atomic<bool> gCommentPatternSet{false};

}  // namespace

Status SetQueryCommentPattern(std::string_view pattern) {
  if (pattern.empty()) {
    gCommentPatternSet.store(false, std::memory_order_release);
    commentPattern().store(nullptr);
    return {};
  }
  auto cp = std::make_shared<CommentPattern>();
  if (pattern == "*") {
    cp->wholeComment = true;
  } else {
    RE2::Options opts;
    opts.set_log_errors(false);
    cp->re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!cp->re->ok()) {
      return Error(bf::format("Invalid query-comment-pattern regexp %q : %v", std::string(pattern), cp->re->error()));
    }
  }
  commentPattern().store(std::move(cp));
  gCommentPatternSet.store(true, std::memory_order_release);
  return {};
}

bool QueryCommentPatternSet() {
  return commentPattern().load() != nullptr;
}

bool ApplyCommentsToSample(std::string& text, std::string_view comments) {
  if (text.empty() || !gCommentPatternSet.load(std::memory_order_acquire)) return false;
  auto cp = commentPattern().load();
  if (!cp) return false;
  if (comments.empty()) {
    text.clear();
    return true;
  }
  if (cp->wholeComment) {
    text.assign(comments);
    return true;
  }
  re2::StringPiece input(comments.data(), comments.size());
  re2::StringPiece match;
  if (!cp->re->Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1) || match.empty()) {
    text.clear();
    return true;
  }
  std::string out;
  std::string_view m(match.data(), match.size());
  if (!m.starts_with("/*")) out = "/* ";
  out += m;
  if (!std::string_view(out).ends_with("*/")) out += " */";
  text = std::move(out);
  return true;
}

}  // namespace bf::digest
