// The post-pass over the digester's output: table-list collapsing, the verb
// and the stopword cut.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/kept_elements.h"
#include "digest/digester.h"

namespace bf::digest::detail {

// Next occurrence at or after `from` of the whole word `kw` in the output.
size_t Digester::findWord(std::string_view kw, size_t from) const {
  std::string_view out(b_, w_);
  while (from < w_) {
    size_t p = out.find(kw, from);
    if (p == std::string_view::npos) return npos;
    size_t e = p + kw.size();
    if ((p == 0 || !isWord(b_[p - 1])) && (e == w_ || !isWord(b_[e]))) return p;
    from = p + 1;
  }
  return npos;
}

void Digester::collectTables() {
  bool collapse = tabSw_ != Sw::Off;
  size_t spanStart = npos, spanEnd = npos;
  size_t nt = 0;
  auto& tables = out_.tables;
  // Names of the span, as offsets into the output (valid until rewritten).
  nameSpans_.clear();
  size_t nextFrom = findWord("from", 0);
  size_t nextJoin = findWord("join", 0);
  while (nextFrom != npos || nextJoin != npos) {
    size_t i;
    if (nextJoin == npos || (nextFrom != npos && nextFrom < nextJoin)) {
      i = nextFrom;
      nextFrom = findWord("from", i + 4);
    } else {
      i = nextJoin;
      nextJoin = findWord("join", i + 4);
    }
    size_t e = i + 4;
    if (spanStart == npos) {
      spanStart = e;
      if (collapse) {
        for (std::string_view k : {"where", "limit", "group", "order", "having"}) {
          size_t p = findWord(k, e);
          if (p != npos && (spanEnd == npos || p < spanEnd)) spanEnd = p;
        }
      }
    }
    size_t ns = e;
    if (ns < w_ && b_[ns] == ' ') ++ns;
    size_t ne = ns;
    while (ne < w_ && b_[ne] != ' ' && b_[ne] != ',' && b_[ne] != '(' && b_[ne] != ')' && b_[ne] != ';') ++ne;
    if (ne > ns) {
      if (nt < tables.size()) {
        tables[nt].assign(b_ + ns, ne - ns);
      } else {
        AppendKept(tables).assign(b_ + ns, ne - ns);
      }
      ++nt;
      if (collapse && (spanEnd == npos || i < spanEnd)) nameSpans_.emplace_back(ns, ne);
    }
  }
  // Names beyond this statement's wait for the next statement with more
  // tables, with their storage (most names are longer than a string holds
  // in place).
  ShortenKept(tables, nt);
  if (!collapse || spanStart == npos) return;
  if (spanEnd == npos) spanEnd = w_;
  if (!applies(tabSw_, set_->tables.get())) return;
  std::sort(nameSpans_.begin(), nameSpans_.end(), [this](const auto& a, const auto& b) {
    return std::string_view(b_ + a.first, a.second - a.first) < std::string_view(b_ + b.first, b.second - b.first);
  });
  std::string& rep = scratch();
  rep.assign(" <tables");
  bool marker = false;
  bool any = false;
  for (const auto& [s, e] : nameSpans_) {
    std::string_view nm(b_ + s, e - s);
    if (nm == "...") {
      marker = true;
      continue;
    }
    rep.append(any ? ", " : ": ");
    rep.append(nm);
    any = true;
  }
  if (marker) {
    if (!any) rep.append(":");
    rep.append("...");
  }
  rep.append("> ");
  if (rep.size() < spanEnd - spanStart) replace(spanStart, spanEnd, rep);
}

std::string& Digester::scratch() {
  thread_local std::string s;
  return s;
}

void Digester::findVerb() {
  size_t p = 0;
  for (;;) {
    if (p < w_ && (b_[p] == ' ' || b_[p] == '(')) {
      ++p;
    } else if (my_ && p + 2 < w_ && b_[p] == '/' && b_[p + 1] == '*' && b_[p + 2] == '!') {
      p += 3;
      while (p < w_ && (isDigit(b_[p]) || b_[p] == '?')) ++p;
    } else {
      break;
    }
  }
  size_t s = p;
  if (p < w_ && isLower(b_[p])) {
    ++p;
    while (p < w_ && (isLower(b_[p]) || b_[p] == '_')) ++p;
  }
  if (p < w_ && u8(b_[p]) > '~') return;
  out_.verb.assign(b_ + s, p - s);
}

void Digester::applyStopwords() {
  const auto& sws = set_->stopwords;
  if (sws.empty()) return;
  size_t full = w_;
  std::string_view d(b_, full);
  for (const auto& sw : sws) {
    if (sw.empty()) continue;
    size_t pos = d.find(sw);
    if (pos != std::string_view::npos && pos < w_) w_ = pos + sw.size();
  }
}

}  // namespace bf::digest::detail
