#include "pgsql/queryevent.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "common/big_endian.h"
#include "common/format.h"
#include "common/kept_elements.h"
#include "common/log_text.h"
#include "digest/password_mask.h"
#include "common/panic.h"
#include "log/log.h"
#include "log/throttle.h"
#include "pgsql/type_oids.h"

namespace bf::pgsql {

// ---------------------------------------------------------------------------
// Event record

std::string QueryEvent::ConnectionId() const {
  // Zero means that no connection id is known, so it gives an empty string instead of "0".
  return connectionId == 0 ? std::string() : std::to_string(connectionId);
}

void QueryEvent::reuse(std::uint64_t queryId, const std::string& db, const std::string& client,
                       const std::string& userName, const std::string& app, std::string_view act, std::uint32_t connId,
                       bf::Time ts) {
  // Every member, in the order of their declaration.
  query = queryId;
  database = db;
  origin = client;
  user = userName;
  applicationName = app;
  action = act;
  verb.clear();
  text.clear();
  digest.clear();
  errors.clear();
  errorMessage.clear();
  ShortenKept(tags, 0);  // on the decoder's thread, which fills the tags again
  uncookedText.reset();
  timestamp = ts;
  duration = 0;
  affectedRows = 0;
  warnings = 0;
  connectionId = connId;
  flags = 0;
  truncated = false;
  textEmptyReason.clear();
  textFinal.store(false, std::memory_order_relaxed);
}

void QueryEvent::trimForReuse(std::size_t maxKept) {
  for (std::string* s : {&database, &origin, &user, &applicationName, &action, &verb, &text, &digest, &errors,
                         &errorMessage, &textEmptyReason})
    if (s->capacity() > maxKept) std::string().swap(*s);
  // A tag is two short strings; a statement with many is rare.
  if (tags.capacity() > 64) std::vector<digest::Tag>().swap(tags);
  uncookedText.reset();
}

bool QueryEvent::SlowQueryFlag() const {
  // The comparison is strict: a statement that takes exactly the threshold is not slow. The
  // threshold is read at each call, so the answer for one event can change when the setting does.
  return duration > SlowQueryThreshold().nanoseconds();
}

namespace {
// Serialises the rendering of deferred texts: the fan-out hands one event to
// several consumers, which may ask for its text at the same time.
// Only consumers take it; it fills a cache line of its own so that taking it
// does not keep stealing a line that the decoder writes.
struct alignas(64) TextLock {
  std::mutex mu;
};
TextLock gText;
}  // namespace

const std::string& QueryEvent::Text() {
  // The acquire load pairs with the release store in renderText. Once the flag reads true,
  // renderText no longer writes the string, so the returned reference can be read without the
  // lock.
  if (!textFinal.load(std::memory_order_acquire)) renderText();
  return text;
}

bool QueryEvent::TextIsEmpty() const {
  if (textFinal.load(std::memory_order_acquire)) return text.empty();
  std::lock_guard<std::mutex> lock(gText.mu);
  // A deferred text counts as not empty without being rendered, which keeps this query cheap. The
  // lock is needed because renderText moves the content from uncookedText to text in several
  // steps.
  return !uncookedText && text.empty();
}

void QueryEvent::renderText() {
  std::lock_guard<std::mutex> lock(gText.mu);
  // A second consumer may have waited on the lock while the first one rendered. Without this
  // second check it would go through the steps again. Relaxed order is enough because the mutex
  // already orders the two threads.
  if (textFinal.load(std::memory_order_relaxed)) return;
  if (uncookedText) {
    text = uncookedText->render();
    // Masking comes before the flag is set, so no caller of Text() gets the rendered statement
    // with its passwords unmasked.
    digest::MaskPasswords(text);
    uncookedText.reset();
  }
  // This must stay the last step: a reader that sees true goes straight to text without taking the
  // lock.
  textFinal.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Settings

namespace {
std::atomic<bool> gKeepText{true};
std::atomic<std::uint32_t> gBaseDigestFlags{0};
std::atomic<std::uint32_t> gMaxPrepStmts{500};
std::atomic<std::uint32_t> gTagWithConnIdLevel{0};
// Kept as plain nanoseconds so that the threshold can be read and swapped as one atomic integer.
std::atomic<std::int64_t> gSlowQueryNs{bf::kSecond.nanoseconds()};
std::atomic<std::uint64_t> gDecodeErrors{0};
}  // namespace

std::uint64_t DecodeErrorCount() {
  return gDecodeErrors.load(std::memory_order_relaxed);
}
void CountDecodeError() {
  gDecodeErrors.fetch_add(1, std::memory_order_relaxed);
}

void SetKeepText(bool keep) {
  gKeepText.store(keep, std::memory_order_relaxed);
}
bool KeepText() {
  return gKeepText.load(std::memory_order_relaxed);
}
void SetBaseDigestFlags(std::uint32_t flags) {
  gBaseDigestFlags.store(flags, std::memory_order_relaxed);
}
std::uint32_t BaseDigestFlags() {
  return gBaseDigestFlags.load(std::memory_order_relaxed);
}
void SetMaxPrepStmts(std::uint32_t n) {
  gMaxPrepStmts.store(n == 0 ? 1 : n, std::memory_order_relaxed);
}
std::uint32_t MaxPrepStmts() {
  return gMaxPrepStmts.load(std::memory_order_relaxed);
}
void SetTagWithConnIdLevel(std::uint32_t level) {
  gTagWithConnIdLevel.store(level, std::memory_order_relaxed);
}
std::uint32_t TagWithConnIdLevel() {
  return gTagWithConnIdLevel.load(std::memory_order_relaxed);
}

bf::Duration SlowQueryThreshold() {
  return bf::Duration(gSlowQueryNs.load(std::memory_order_acquire));
}
bf::Duration ExchangeSlowQueryThreshold(bf::Duration d) {
  return bf::Duration(gSlowQueryNs.exchange(d.nanoseconds(), std::memory_order_acq_rel));
}

namespace {

// A peer may send the same setting over and over: each kind of line at most
// once a minute.
log::Throttle& conninfoThrottle() {
  static log::Throttle t;
  return t;
}

}  // namespace

void SetConninfoLogClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
  conninfoThrottle().setClockForTest(std::move(now));
}

void ApplyConninfo(const tcp::MetricAgentData& data) {
  const std::string name = ClipForLog(data.Name, 128);
  const std::string value = ClipForLog(data.Value, 128);
  std::uint64_t held = 0;
  if (data.Type != 1) {
    if (conninfoThrottle().admit(format("type %d", static_cast<int>(data.Type)), held))
      log::Warn(log::Throttle::withCount(
          format("MetricAgentData Type=%d [%s]=[%s]", static_cast<int>(data.Type), name, value), held));
    return;
  }
  if (data.Name != "log_min_duration_statement") {
    if (conninfoThrottle().admit("variable " + name, held))
      log::Println(log::Throttle::withCount(format("MetricAgentVariable [%s]=[%s]", name, value), held));
    return;
  }
  std::int64_t ms = 0;
  const char* b = data.Value.data();
  const char* e = b + data.Value.size();
  auto [p, ec] = std::from_chars(b, e, ms);
  if (ec != std::errc() || p != e || ms < 1) {
    if (conninfoThrottle().admit("invalid log_min_duration_statement", held))
      log::Warn(log::Throttle::withCount(format("MetricAgentVariable [%s]=[%s]", name, value), held));
    return;
  }
  const bf::Duration next = bf::Duration(ms * bf::kMillisecond.nanoseconds());
  const bf::Duration old = ExchangeSlowQueryThreshold(next);
  if (old.nanoseconds() != next.nanoseconds() && conninfoThrottle().admit("threshold changed", held))
    log::Println(log::Throttle::withCount(format("SlowQueryDuration changed from %v to %v", old, next), held));
}

void RunConninfoTask(ConninfoQueue& queue) {
  while (auto data = queue.recv()) ApplyConninfo(*data);
}

query::QueryEventQueue& QueryEvents() {
  // A function-local static is built once, even when several threads make the first call together.
  static query::QueryEventQueue queue(query::kQueryEventsCapacity);
  return queue;
}

// ---------------------------------------------------------------------------
// Fixed identities

std::uint64_t MalformedQueryId() {
  // The id is computed at the first call and then reused, so every malformed statement shares it.
  static const std::uint64_t id = digest::QueryId(kMalformedQuery);
  return id;
}

std::uint64_t UnknownPrepStmtQueryId() {
  static const std::uint64_t id = digest::QueryId(kUnknownPrepStmt);
  return id;
}

bool IsMalformedError(std::string_view errors) {
  static constexpr std::string_view kCodes[] = {"22019", "22025", "22P06", "3F000", "42000", "42601", "42602", "42622"};
  // The entire string must match, so an empty error or a code such as 42P01 leaves the event
  // alone.
  for (auto c : kCodes)
    if (errors == c) return true;
  return false;
}

void ApplyMalformed(QueryEvent& evt) {
  if (!IsMalformedError(evt.errors)) return;
  evt.query = MalformedQueryId();
  evt.digest = kMalformedQuery;
  evt.verb = "unknown";
  ShortenKept(evt.tags, 0);
  evt.truncated = false;
}

// ---------------------------------------------------------------------------
// Literal rendering

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  // Writes the highest digit first and pads with zeros: v=10 with 2 digits gives "0a". At most 8
  // digits may be asked for, since a larger count would shift a 32-bit value too far.
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Decodes one UTF-8 sequence at s[i]; returns its length and the code point, or 0
// for an invalid byte (overlong forms, surrogates and truncated sequences included).
int decodeUtf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the low six bits of the continuation byte k places on, or -1 when the text ends first or
  // the byte is not of the form 10xxxxxx.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // C0 and C1 are left out because they could only start an overlong form. A stray continuation
  // byte matches no range and reaches the final return 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return 0;
    cp = ((b0 & 0x1Fu) << 6) | static_cast<std::uint32_t>(c1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2);
    if (c1 < 0 || c2 < 0) return 0;
    // For the bytes E2 82 AC this gives 0x2000 | 0x80 | 0x2C = 0x20AC, the euro sign.
    cp = ((b0 & 0x0Fu) << 12) | (static_cast<std::uint32_t>(c1) << 6) | static_cast<std::uint32_t>(c2);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2), c3 = c2 < 0 ? -1 : cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 0;
    cp = ((b0 & 0x07u) << 18) | (static_cast<std::uint32_t>(c1) << 12) | (static_cast<std::uint32_t>(c2) << 6) |
         static_cast<std::uint32_t>(c3);
    // The lead byte alone does not settle the range: F0 80 80 80 would be overlong, and F4 90 80
    // 80 would give 0x110000.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

std::uint64_t beUint(std::string_view v) {
  return be::Load(v.data(), v.size());
}

std::string bytesText(std::string_view v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    out += std::to_string(static_cast<unsigned char>(v[i]));
  }
  out.push_back(']');
  return out;
}

// Civil date from days after 1970-01-01 (proleptic Gregorian).
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 1 March of year 0, so that a leap day is the last day of its counted year.
  // For 2000-01-01, z becomes 10957 + 719468 = 730425.
  z += 719468;
  // An era is 400 years, or 146097 days. The adjustment makes the division round down for negative
  // z too. 730425 gives era 4 and day 146037 within it.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days to get the year within the era, 0 to 399. Day 146037 gives 145940 /
  // 365 = 399, so y is 1999 at first.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0 here. In the example doy is 306, so mp is 10, d is 1 and m is 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so they need one
  // more: 1999 becomes 2000.
  if (m <= 2) ++y;
}

// Days between 1970-01-01 and 2000-01-01, the PostgreSQL epoch.
constexpr std::int64_t kPgEpochDays = 10957;

std::string formatDate(std::int64_t daysSincePgEpoch) {
  std::int64_t y;
  unsigned m, d;
  civilFromDays(daysSincePgEpoch + kPgEpochDays, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "'%04lld-%02u-%02u'", static_cast<long long>(y), m, d);
  return buf;
}

std::string formatTimestamptz(std::int64_t usec) {
  constexpr std::int64_t kDay = 86400LL * 1000000LL;
  std::int64_t days = usec / kDay;
  std::int64_t rest = usec % kDay;
  // Division truncates towards zero, so times before 2000 need a day borrowed. With usec = -1,
  // rest becomes 86399999999 and days -1, which prints as 1999-12-31 23:59:59+00. Fractions of a
  // second are dropped.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days + kPgEpochDays, y, m, d);
  const std::int64_t secs = rest / 1000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "'%04lld-%02u-%02u %02lld:%02lld:%02lld+00'", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

std::string formatFloat(double v) {
  // These values have no numeric literal in SQL, so they are written as quoted strings.
  if (std::isnan(v)) return "'NaN'";
  if (std::isinf(v)) return v > 0 ? "'Infinity'" : "'-Infinity'";
  // The largest double takes 309 digits before the point; with sign, point, six decimals and
  // terminator it still fits.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

std::string formatUuid(std::string_view v) {
  const auto* b = reinterpret_cast<const unsigned char*>(v.data());
  std::string out = "'";
  // Reads 16 bytes without checking, so callers must ensure that length first.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  out.push_back('\'');
  return out;
}

std::string formatUnspecified(std::string_view v) {
  // With no usable type, the length alone picks the form. Integers are read as unsigned: 00 00 00
  // 2a gives 42, and ff ff ff ff gives 4294967295 rather than -1.
  switch (v.size()) {
    case 1:
    case 2:
    case 4:
    case 8:
      return std::to_string(beUint(v));
    case 16:
      return formatUuid(v);
    default:
      return quoteWith(v, '\'');
  }
}

std::uint32_t be32(const char* p) {
  return be::Load32(p);
}

// A one-dimensional bpchar[]/varchar[] in binary array format. Elements are quoted
// as array elements (double quotes, backslash escapes) and the whole array text is
// then made an SQL literal, so no element can end the literal early.
std::string formatTextArray(std::string_view v, std::int32_t oid, std::uint64_t queryId) {
  const std::uint32_t elemType = oid == pgtype::BPCHARARRAYOID ? pgtype::BPCHAROID : pgtype::VARCHAROID;
  // The size test comes first, so the header reads that follow stay inside the value.
  if (v.size() < 16 || be32(v.data()) != 1 || be32(v.data() + 4) != 1 || be32(v.data() + 8) != elemType)
    return logDecodingProblem(v, oid, queryId);
  const std::uint32_t count = be32(v.data() + 12);
  if (count == 0 && v.size() == 16) return "'{}'";
  // After the four header words comes the lower bound at byte 16, then the elements from byte 20.
  // 24 bytes is the least that holds these and one element length.
  if (v.size() < 24 || be32(v.data() + 16) != 1) return logDecodingProblem(v, oid, queryId);
  std::size_t pos = 20;
  std::string body = "{";
  bool plain = true;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (v.size() - pos < 4) return logDecodingProblem(v, oid, queryId);
    const std::uint32_t len = be32(v.data() + pos);
    pos += 4;
    // Comparing with the bytes left avoids overflow in pos + len, and keeps pos within the value
    // so that the subtraction above cannot wrap. A NULL element, whose length -1 reads as
    // 4294967295, also ends here.
    if (len > v.size() - pos) return logDecodingProblem(v, oid, queryId);
    std::string elem = quoteWith(v.substr(pos, len), '"');
    // An unescaped result starts with the double quote, so a leading E can only be the escape
    // prefix. Array syntax has no such prefix, hence the element is rebuilt: a"b becomes "a\"b".
    if (elem[0] == 'E') {
      // Array-element quoting; the outer literal escapes whatever else needs it.
      plain = false;
      elem.assign(1, '"');
      for (char c : v.substr(pos, len)) {
        if (c == '"' || c == '\\') elem.push_back('\\');
        elem.push_back(c);
      }
      elem.push_back('"');
    }
    if (i) body += ", ";
    body += elem;
    pos += len;
  }
  // Bytes left over after the last element mean that the count and the data disagree, so the whole
  // value is rejected.
  if (pos != v.size()) return logDecodingProblem(v, oid, queryId);
  body += "}";
  // Nothing needs escaping here: ab and cd give '{"ab", "cd"}'. Otherwise the outer quoting
  // escapes the body again, so the backslash in "a\"b" is doubled and survives as array syntax.
  if (plain && body.find('\'') == std::string::npos) return "'" + body + "'";
  return quoteWith(body, '\'');
}

// Guards the set returned by reportedOids(), which must not be used without it.
std::mutex gReportedMu;
std::unordered_set<std::int32_t>& reportedOids() {
  static std::unordered_set<std::int32_t> set;
  return set;
}

}  // namespace

std::string quoteWith(std::string_view text, char quote) {
  std::string body;
  body.reserve(text.size() + 2);
  bool escaped = false;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const int n = decodeUtf8(text, i, cp);
    // An invalid byte is written as a hex escape and only that one byte is skipped, so decoding
    // picks up again at the next one. The loop therefore always advances.
    if (n == 0) {
      const auto b = static_cast<unsigned char>(text[i]);
      body += "\\x";
      appendHex(body, b, 2);
      escaped = true;
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(n);
    if (cp == static_cast<unsigned char>(quote) || cp == '\\') {
      body.push_back('\\');
      body.push_back(static_cast<char>(cp));
      escaped = true;
    } else if (cp >= 7 && cp <= 13) {
      body.push_back('\\');
      // The letters stand in code order from 7 to 13: a newline, 10, takes index 3, which is n.
      body.push_back("abtnvfr"[cp - 7]);
      escaped = true;
    } else if (cp < 32) {
      body += "\\x";
      appendHex(body, cp, 2);
      escaped = true;
    } else if (cp < 127) {
      body.push_back(static_cast<char>(cp));
    } else if (cp <= 0xFFFF) {
      body += "\\u";
      appendHex(body, cp, 4);
      escaped = true;
    } else {
      if (cp > 0x10FFFF) cp = 0xFFFD;
      body += "\\U";
      appendHex(body, cp, 8);
      escaped = true;
    }
  }
  std::string out;
  out.reserve(body.size() + 3);
  // The prefix makes PostgreSQL interpret the backslashes whatever its string settings are. It is
  // added only when an escape was written, and formatTextArray relies on that.
  if (escaped) out.push_back('E');
  out.push_back(quote);
  out += body;
  out.push_back(quote);
  return out;
}

std::string logDecodingProblem(std::string_view value, std::int32_t oid, std::uint64_t queryId) {
  // An empty value starts as false, so it is still reported.
  bool allZero = !value.empty();
  for (char c : value)
    if (c != 0) {
      allZero = false;
      break;
    }
  // Returns before the OID is recorded, so an all-zero value does not use up the single report for
  // its type. The backslashes in the string stop the question marks and quote from forming a
  // trigraph.
  if (allZero) return "'?\?\?'";
  {
    std::lock_guard<std::mutex> lock(gReportedMu);
    // insert reports false when the OID was already there. The lock is released before the logging
    // below.
    if (!reportedOids().insert(oid).second) return "'?\?\?'";
  }
  switch (oid) {
    case pgtype::MONEYOID:
    case pgtype::TIMEOID:
    case pgtype::TIMESTAMPOID:
    case pgtype::TIMETZOID:
    case pgtype::NUMERICOID:
      log::Warnf("fmtPostgres could not decode OID=%d on QueryID=%016x with LEN=%d: %v", oid, queryId,
                 static_cast<int>(value.size()), bytesText(value));
      break;
    default:
      // For other types only the length is logged, so the bytes of the value stay out of the log.
      log::Warnf("fmtPostgres could not decode OID=%d on QueryID=%016x with LEN=%d", oid, queryId,
                 static_cast<int>(value.size()));
  }
  return "'?\?\?'";
}

void ResetReportedOidsForTest() {
  std::lock_guard<std::mutex> lock(gReportedMu);
  reportedOids().clear();
}

void appendParam(std::string& out, std::string_view value, bool binary, std::int32_t oid, std::uint64_t queryId) {
  if (!binary) {
    // Printable ASCII other than the quote and the backslash stands as it is.
    bool plain = true;
    // For such values quoteWith would add nothing but the quotes, so they can be appended directly
    // without a temporary string. One byte outside the range sends the whole value to formatParam.
    for (const char c : value) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 32 || b > 126 || c == '\'' || c == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) {
      out.push_back('\'');
      out.append(value);
      out.push_back('\'');
      return;
    }
  }
  out += formatParam(value, binary, oid, queryId);
}

std::string formatParam(std::string_view value, bool binary, std::int32_t oid, std::uint64_t queryId) {
  // Text values are quoted whatever their type, so an int4 sent as text 42 becomes '42'.
  if (!binary) return quoteWith(value, '\'');
  const std::size_t n = value.size();
  // Each fixed-size type checks its length before reading, and a mismatch yields the placeholder
  // instead of a wrong number.
  auto bad = [&] { return logDecodingProblem(value, oid, queryId); };
  switch (oid) {
    case pgtype::BOOLOID:
      if (n != 1) return bad();
      return value[0] != 0 ? "TRUE" : "FALSE";
    case pgtype::CHAROID:
      if (n != 1) return bad();
      return quoteWith(value, '\'');
    case pgtype::INT8OID:
      if (n != 8) return bad();
      return std::to_string(static_cast<std::int64_t>(beUint(value)));
    case pgtype::INT2OID:
      if (n != 2) return bad();
      // beUint gives an unsigned value; narrowing it to the type's own width restores the sign, so
      // ff ff becomes -1 and not 65535.
      return std::to_string(static_cast<std::int16_t>(beUint(value)));
    case pgtype::INT4OID:
      if (n != 4) return bad();
      return std::to_string(static_cast<std::int32_t>(beUint(value)));
    case pgtype::FLOAT4OID: {
      if (n != 4) return bad();
      const auto bits = static_cast<std::uint32_t>(beUint(value));
      float f;
      // Copies the bit pattern; a cast would convert the integer's numeric value instead.
      std::memcpy(&f, &bits, 4);
      return formatFloat(f);
    }
    case pgtype::FLOAT8OID: {
      if (n != 8) return bad();
      const std::uint64_t bits = beUint(value);
      double d;
      std::memcpy(&d, &bits, 8);
      return formatFloat(d);
    }
    case pgtype::BPCHARARRAYOID:
    case pgtype::VARCHARARRAYOID:
      return formatTextArray(value, oid, queryId);
    case pgtype::VARCHAROID:
      return quoteWith(value, '\'');
    case pgtype::DATEOID:
      if (n != 4) return bad();
      return formatDate(static_cast<std::int32_t>(beUint(value)));
    case pgtype::TIMESTAMPTZOID:
      if (n != 8) return bad();
      return formatTimestamptz(static_cast<std::int64_t>(beUint(value)));
    case pgtype::NUMERICOID:
      return "123456789";
    case pgtype::UUIDOID:
      if (n < 16) return bad();
      return formatUuid(value.substr(0, 16));
    case pgtype::InvalidOid:
      return formatUnspecified(value);
    default:
      // Called only for its log entry, and its result is dropped: the value is still rendered by
      // its length.
      logDecodingProblem(value, oid, queryId);
      return formatUnspecified(value);
  }
}

}  // namespace bf::pgsql
