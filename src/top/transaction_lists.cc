#include "top/transaction_lists.h"

#include <algorithm>

#include "common/format.h"
#include "top/svg_chart.h"

namespace bf::top {

namespace {

constexpr std::size_t kTextCut = 160;
constexpr std::size_t kMaxRepeats = 1000;

std::string cut(std::string_view s, std::size_t n) {
  std::string out;
  for (char c : s.substr(0, std::min(s.size(), n))) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  if (s.size() > n) out += "...";
  return out;
}

std::string msText(double ms) {
  return ms >= 1000 ? bf::format("%.3f s", ms / 1000) : bf::format("%.1f ms", ms);
}

std::string who(const std::string& client, const std::string& app, const std::string& user, const std::string& db) {
  return bf::format("client %s app %q user %s db %s", client, app, user, db);
}

}  // namespace

void TransactionLists::keepWorst(std::vector<TransactionEntry>& list, TransactionEntry e,
                                 double TransactionEntry::*by, std::size_t keep) {
  if (list.size() >= keep && list.back().*by >= e.*by) return;
  auto at = std::upper_bound(list.begin(), list.end(), e,
                             [by](const TransactionEntry& a, const TransactionEntry& b) { return a.*by > b.*by; });
  list.insert(at, std::move(e));
  if (list.size() > keep) list.pop_back();
}

void TransactionLists::onTransaction(query::TransactionRecord&& r) {
  if (r.kind == query::TransactionRecord::Kind::Repeat) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = r.last ? r.last->QueryID() : 0;
    auto it = repeats_.find(id);
    if (it == repeats_.end()) {
      if (repeats_.size() >= kMaxRepeats) return;
      it = repeats_.emplace(id, RepeatEntry{}).first;
      it->second.queryId = id;
    }
    RepeatEntry& e = it->second;
    ++e.detections;
    if (r.repeats > e.maxRuns) {
      e.maxRuns = r.repeats;
      e.inTransaction = r.repeatInTransaction;
      e.client = std::string(r.Origin());
      e.app = std::string(r.App());
      e.user = std::string(r.User());
      e.database = std::string(r.Database());
      if (r.last) e.text = cut(r.last->Text(), kTextCut);
    }
    return;
  }
  TransactionEntry e;
  e.startUnixMs = r.start.unixNanos() / 1000000;
  e.durationMs = static_cast<double>(r.duration.nanoseconds()) / 1e6;
  e.idleMs = static_cast<double>(r.idle.nanoseconds()) / 1e6;
  e.longestIdleMs = static_cast<double>(r.longestIdle.nanoseconds()) / 1e6;
  e.statements = r.statements;
  e.outcome = std::string(query::OutcomeName(r.outcome));
  std::lock_guard lock(mu_);
  ++outcomes_[r.implicit ? "implicit " + e.outcome : e.outcome];
  // Single statements are the statements' table's business.
  if (r.implicit) return;
  const bool longEnough = longest_.size() < keep_ || longest_.back().durationMs < e.durationMs;
  const bool idleEnough = e.longestIdleMs > 0 && (idle_.size() < keep_ || idle_.back().longestIdleMs < e.longestIdleMs);
  if (!longEnough && !idleEnough) return;
  e.client = std::string(r.Origin());
  e.app = std::string(r.App());
  e.user = std::string(r.User());
  e.database = std::string(r.Database());
  if (r.last) e.lastStatement = cut(r.last->Text(), kTextCut);
  if (idleEnough) keepWorst(idle_, e, &TransactionEntry::longestIdleMs, keep_);
  if (longEnough) keepWorst(longest_, std::move(e), &TransactionEntry::durationMs, keep_);
}

std::vector<TransactionEntry> TransactionLists::longest() const {
  std::lock_guard lock(mu_);
  return longest_;
}

std::vector<TransactionEntry> TransactionLists::longestIdle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

std::vector<RepeatEntry> TransactionLists::repeated() const {
  std::vector<RepeatEntry> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : repeats_) out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [](const RepeatEntry& a, const RepeatEntry& b) {
    return a.maxRuns != b.maxRuns ? a.maxRuns > b.maxRuns : a.detections > b.detections;
  });
  if (out.size() > keep_) out.resize(keep_);
  return out;
}

std::map<std::string, std::uint64_t> TransactionLists::outcomes() const {
  std::lock_guard lock(mu_);
  return outcomes_;
}

std::vector<std::string> TransactionLists::textLines() const {
  std::vector<std::string> out;
  const auto counts = outcomes();
  if (counts.empty()) return out;
  std::string line = "Transactions:";
  for (const auto& [name, n] : counts) line += bf::format(" %d %s,", n, name);
  line.pop_back();
  out.push_back(line);
  const auto lg = longest();
  if (!lg.empty()) out.push_back("Longest transactions:");
  for (const auto& e : lg)
    out.push_back(bf::format("  %s (%s idle) %s, %d statements, %s; last: %s", msText(e.durationMs), msText(e.idleMs),
                             e.outcome, e.statements, who(e.client, e.app, e.user, e.database), e.lastStatement));
  const auto idle = longestIdle();
  if (!idle.empty()) out.push_back("Longest idle in transaction:");
  for (const auto& e : idle)
    out.push_back(bf::format("  %s idle in a %s transaction (%s), %s; last: %s", msText(e.longestIdleMs),
                             msText(e.durationMs), e.outcome, who(e.client, e.app, e.user, e.database),
                             e.lastStatement));
  const auto rep = repeated();
  if (!rep.empty()) out.push_back("Statements run 20 times or more in one transaction or second (N+1):");
  for (const auto& e : rep)
    out.push_back(bf::format("  %016x %d runs in one %s (%d times), %s: %s", e.queryId, e.maxRuns,
                             e.inTransaction ? "transaction" : "second", e.detections,
                             who(e.client, e.app, e.user, e.database), e.text));
  return out;
}

std::vector<std::string> TransactionLists::panelLines(const std::vector<query::OpenTransactionView>& open) const {
  std::vector<std::string> out;
  out.push_back(bf::format("Open transactions now: %d", open.size()));
  for (const auto& t : open)
    out.push_back(bf::format("  open %s, %s, %s; last: %s", msText(static_cast<double>(t.age.nanoseconds()) / 1e6),
                             t.idle.nanoseconds() > 0
                                 ? "idle in transaction " + msText(static_cast<double>(t.idle.nanoseconds()) / 1e6)
                                 : std::string("running a statement"),
                             who(t.origin, t.app, t.user, t.database), cut(t.lastText, kTextCut)));
  const auto finished = textLines();
  if (finished.empty())
    out.push_back("(no transaction has ended yet)");
  else
    out.insert(out.end(), finished.begin(), finished.end());
  return out;
}

ExtraSection TransactionLists::htmlSection() const {
  ExtraSection s{"transactions", "Transactions", ""};
  std::string& h = s.html;
  const auto counts = outcomes();
  if (counts.empty()) {
    h = "<p>No transaction seen.</p>";
    return s;
  }
  h += "<p>";
  for (const auto& [name, n] : counts) h += bf::format("%d %s; ", n, htmlEscape(name));
  h += "</p>\n";
  auto row = [&](const TransactionEntry& e, double first) {
    h += "<tr><td>" + msText(first) + "</td><td>" + msText(e.durationMs) + "</td><td>" + msText(e.idleMs) +
         "</td><td>" + std::to_string(e.statements) + "</td><td>" + htmlEscape(e.outcome) + "</td><td>" +
         htmlEscape(e.client) + "</td><td>" + htmlEscape(e.app) + "</td><td>" + htmlEscape(e.user) + "</td><td>" +
         htmlEscape(e.database) + "</td><td><code>" + htmlEscape(e.lastStatement) + "</code></td></tr>\n";
  };
  const char* head =
      "<tr><th>%s</th><th>duration</th><th>idle</th><th>statements</th><th>outcome</th><th>client</th>"
      "<th>application</th><th>user</th><th>database</th><th>last statement</th></tr>\n";
  h += "<h3>Longest transactions</h3>\n<table>\n" + bf::format(head, "duration");
  for (const auto& e : longest()) row(e, e.durationMs);
  h += "</table>\n<h3>Longest idle in transaction</h3>\n<table>\n" + bf::format(head, "longest idle gap");
  for (const auto& e : longestIdle()) row(e, e.longestIdleMs);
  h += "</table>\n<h3>Statements run 20 times or more in one transaction or second (N+1)</h3>\n<table>\n"
       "<tr><th>query id</th><th>most runs</th><th>in one</th><th>times seen</th><th>client</th><th>application</th>"
       "<th>user</th><th>database</th><th>statement</th></tr>\n";
  for (const auto& e : repeated())
    h += bf::format("<tr><td>%016x</td><td>%d</td><td>%s</td><td>%d</td>", e.queryId, e.maxRuns,
                    e.inTransaction ? "transaction" : "second", e.detections) +
         "<td>" + htmlEscape(e.client) + "</td><td>" + htmlEscape(e.app) + "</td><td>" + htmlEscape(e.user) +
         "</td><td>" + htmlEscape(e.database) + "</td><td><code>" + htmlEscape(e.text) + "</code></td></tr>\n";
  h += "</table>";
  return s;
}

nlohmann::json TransactionLists::json() const {
  nlohmann::json j;
  j["outcomes"] = outcomes();
  auto entries = [](const std::vector<TransactionEntry>& list) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : list)
      a.push_back({{"start", formatUtcMillis(e.startUnixMs)},
                   {"duration_us", static_cast<std::int64_t>(e.durationMs * 1000)},
                   {"idle_in_transaction_us", static_cast<std::int64_t>(e.idleMs * 1000)},
                   {"longest_idle_us", static_cast<std::int64_t>(e.longestIdleMs * 1000)},
                   {"statements", e.statements},
                   {"outcome", e.outcome},
                   {"client", e.client},
                   {"app", e.app},
                   {"user", e.user},
                   {"db", e.database},
                   {"last_text", e.lastStatement}});
    return a;
  };
  j["longest"] = entries(longest());
  j["longest_idle"] = entries(longestIdle());
  nlohmann::json rep = nlohmann::json::array();
  for (const auto& e : repeated())
    rep.push_back({{"query_id", bf::format("%016x", e.queryId)},
                   {"max_runs", e.maxRuns},
                   {"scope", e.inTransaction ? "transaction" : "second"},
                   {"times", e.detections},
                   {"client", e.client},
                   {"app", e.app},
                   {"user", e.user},
                   {"db", e.database},
                   {"text", e.text}});
  j["repeated"] = rep;
  return j;
}

}  // namespace bf::top
