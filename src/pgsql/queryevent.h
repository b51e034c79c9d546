#pragma once

// The PostgreSQL query event, the process-wide decoder settings, the slow-query
// threshold with its conninfo queue, and the rendering of bound parameter values.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/time.h"
#include "digest/digest.h"
#include "query/query_event.h"
#include "tcp/handler.h"

namespace bf::pgsql {

/// A text computed only when somebody asks for it (the rebuilt text of an executed
/// prepared statement).
class DeferredText {
public:
  virtual ~DeferredText() = default;
  /// The text. Called once, by the first QueryEvent::Text of the event that
  /// owns this object, under the process-wide text lock.
  virtual std::string render() = 0;
};

/// Event flag: the statement continued a suspended portal.
inline constexpr std::uint16_t kFlagCursorOp = 0x8000;
/// Event flag: the statement's end was not seen (the duration is the shortest one).
inline constexpr std::uint16_t kFlagEndUnknown = 0x0001;
/// Event flag: the statement's text was cut by a gap in the capture (its
/// digest is of the captured prefix and flagged truncated).
inline constexpr std::uint16_t kFlagTextCut = 0x0002;
/// Event flag: the statement's command tag was cut by a gap, so its row count
/// is only what its data rows showed.
inline constexpr std::uint16_t kFlagRowsUnknown = 0x0004;

/// The action of a request that was never answered.
inline constexpr std::string_view kActionAbandoned = "abandoned";
/// Bytes of an error's message text an event keeps.
inline constexpr std::size_t kMaxErrorMessage = 256;

/// The PostgreSQL query event record.
class QueryEvent final : public query::QueryEvent {
public:
  // Provided, so that make_shared does not zero the whole record before the
  // members' own initialisers run.
  QueryEvent() {}
  /// An event of a connection: its values are copied in as the record is built.
  QueryEvent(std::uint64_t queryId, const std::string& db, const std::string& client, const std::string& userName,
             const std::string& app, std::string_view act, std::uint32_t connId, bf::Time ts)
      : query(queryId),
        database(db),
        origin(client),
        user(userName),
        applicationName(app),
        action(act),
        timestamp(ts),
        connectionId(connId) {}

  /// Makes a used record what the constructor above would make of these
  /// values, keeping its strings' storage (see EventPool).
  void reuse(std::uint64_t queryId, const std::string& db, const std::string& client, const std::string& userName,
             const std::string& app, std::string_view act, std::uint32_t connId, bf::Time ts);
  /// Gives back the storage of strings longer than `maxKept` bytes and drops
  /// a deferred text, as the record waits to be used again.
  void trimForReuse(std::size_t maxKept);

  const std::string& Action() const override { return action; }
  std::uint64_t AffectedRows() const override { return affectedRows; }
  const std::string& ApplicationName() const override { return applicationName; }
  bool BadIndexFlag() const override { return false; }
  std::string ConnectionId() const override;
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  bf::Duration Duration() const override { return bf::Duration(duration); }
  const std::string& Error() const override { return errors; }
  const std::string& ErrorMessage() const override { return errorMessage; }
  std::uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return (flags & kFlagCursorOp) != 0; }
  bf::Duration LockTime() const override { return bf::Duration(0); }
  bool NoIndexFlag() const override { return false; }
  const std::string& Origin() const override { return origin; }
  std::uint64_t QueryID() const override { return query; }
  bool SlowQueryFlag() const override;
  const std::vector<digest::Tag>& Tags() const override { return tags; }
  const std::string& Text() override;
  const std::string& TextEmptyReason() const override { return textEmptyReason; }
  bool TextIsEmpty() const override;
  bf::Time Timestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  std::uint32_t Warnings() const override { return warnings; }
  bool EndUnknown() const override { return (flags & kFlagEndUnknown) != 0; }
  bool TextCut() const override { return (flags & kFlagTextCut) != 0; }
  bool RowsUnknown() const override { return (flags & kFlagRowsUnknown) != 0; }
  bool Abandoned() const override { return action == kActionAbandoned; }

  std::uint64_t query = 0;
  std::string database;
  std::string origin;
  std::string user;
  std::string applicationName;
  std::string action;
  std::string verb;
  std::string text;
  std::string digest;
  std::string errors;
  std::string errorMessage;  ///< the first error's message, cut to kMaxErrorMessage bytes
  std::vector<digest::Tag> tags;
  /// Set by the decoder only; after the event is sent, read and cleared under
  /// the text lock (see Text()).
  std::unique_ptr<DeferredText> uncookedText;
  bf::Time timestamp;
  std::int64_t duration = 0;
  std::uint64_t affectedRows = 0;
  std::uint32_t warnings = 0;
  std::uint32_t connectionId = 0;
  std::uint16_t flags = 0;
  bool truncated = false;
  std::string textEmptyReason;

  /// `text` is final: no deferred text is left to render. Set when the event is
  /// sent if it has none, or by the first Text() that renders it.
  std::atomic<bool> textFinal{false};

private:
  void renderText();
};

/// Reason given for an empty text when full texts are not kept.
inline constexpr std::string_view kSamplingDisabled = "sampling-disabled";

// ---- Process-wide settings, set once at start-up (before any connection exists) ----

/// Keep statement texts (full-text sampling or a query log is on). Default true.
void SetKeepText(bool keep);
bool KeepText();
/// Base digest flags (digest-tags option and the comment pattern).
void SetBaseDigestFlags(std::uint32_t flags);
std::uint32_t BaseDigestFlags();
/// Most prepared statements kept per connection (max-prep-stmts, default 500; 0 is
/// taken as 1 because the eviction set needs a capacity).
void SetMaxPrepStmts(std::uint32_t n);
std::uint32_t MaxPrepStmts();
/// tag-with-conn-id-level: 0 no tag, 1 "CID"=pid, 2+ "CID"=pid_origin_connTs_eventTs.
void SetTagWithConnIdLevel(std::uint32_t level);
std::uint32_t TagWithConnIdLevel();

/// Number of times a connection's streams were found undecodable (process-wide).
std::uint64_t DecodeErrorCount();
void CountDecodeError();

// ---- Slow-query threshold ----

/// The current threshold (atomic; default 1 s, option slow-query-time).
bf::Duration SlowQueryThreshold();
/// Replaces the threshold and returns the old one.
bf::Duration ExchangeSlowQueryThreshold(bf::Duration d);

/// The conninfo queue (capacity 512): the peer agent link sends server
/// settings on it.
using ConninfoQueue = bf::Channel<tcp::MetricAgentData>;
inline constexpr std::size_t kConninfoCapacity = 512;
/// Applies one server setting (log_min_duration_statement sets the threshold).
/// Each kind of line it logs appears at most once a minute, with a count of
/// those held back.
void ApplyConninfo(const tcp::MetricAgentData& data);
/// Replaces the clock of that limit (and forgets what it has seen).
void SetConninfoLogClockForTest(std::function<std::chrono::steady_clock::time_point()> now);
/// The conninfo task: applies the queue's data until it is closed.
void RunConninfoTask(ConninfoQueue& queue);

// ---- Process-wide queues ----

/// The process-wide query events queue (capacity 1024), made at first use.
query::QueryEventQueue& QueryEvents();

// ---- Rendering of bound parameter values ----

/// Builds an SQL string literal of `text` quoted with `quote`: escapes make it an
/// escape-string literal (E'...'), which no value can break out of.
std::string quoteWith(std::string_view text, char quote);

/// Turns one bound parameter value into an SQL literal. `binary` is the parameter's
/// format code; `oid` the type declared by Parse (0 unspecified).
std::string formatParam(std::string_view value, bool binary, std::int32_t oid, std::uint64_t queryId);
/// Appends formatParam's text of the value to `out`; plain text values are
/// quoted in place.
void appendParam(std::string& out, std::string_view value, bool binary, std::int32_t oid, std::uint64_t queryId);

/// Reports an undecodable value (once per type OID per process) and returns "'???'".
std::string logDecodingProblem(std::string_view value, std::int32_t oid, std::uint64_t queryId);

/// Forgets the reported OIDs (tests).
void ResetReportedOidsForTest();

/// Query id and digest of the fixed identities.
std::uint64_t MalformedQueryId();
std::uint64_t UnknownPrepStmtQueryId();
inline constexpr std::string_view kMalformedQuery = "malformed query";
inline constexpr std::string_view kUnknownPrepStmt = "unknown prepared statement";
/// True when `errors` is exactly one of the malformed-statement SQLSTATE codes.
bool IsMalformedError(std::string_view errors);
/// Gives the event the malformed-statement identity when its error says so.
void ApplyMalformed(QueryEvent& evt);

}  // namespace bf::pgsql
