#pragma once

// QueryLog: the CSV file with one row per statement first seen, its buffered writer and its flusher.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "common/result.h"
#include "common/time.h"

namespace bf::samples {

/// Smallest write buffer of the query log.
inline constexpr std::size_t kMinQueryLogBuffer = 4096;

/// `t` in local time the way Go prints a time.Time:
/// "2019-03-04 05:06:07.25 +0100 CET" (nanoseconds without trailing zeros,
/// no fraction at all on a whole second).
std::string GoTimeString(Time t);

/// Appends `field` to `row` as a CSV field: quoted, with inner quotes doubled,
/// when it holds a comma, a quote, CR or LF, or begins with white space.
void AppendCsvField(std::string& row, std::string_view field);

/// The query log: rows of time, query id, digest and text. Writes go to a
/// buffer that is written out when full and on Flush. Shared by the
/// sample/digest task (Write) and the flusher (Flush).
class QueryLog {
public:
  /// Opens `path` for appending, creating it with permissions 0640.
  /// `bufferSize` below 1 means 4096.
  static Result<std::unique_ptr<QueryLog>> Open(const std::string& path, std::int64_t bufferSize);
  ~QueryLog();
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  /// Appends one row.
  Status Write(Time ts, std::uint64_t queryId, std::string_view digest, std::string_view text);
  /// Writes out what the buffer holds.
  Status Flush();

  std::size_t bufferSize() const { return bufferSize_; }

private:
  QueryLog(int fd, std::size_t bufferSize);
  Status writeOut();  // with mu_ held

  std::mutex mu_;
  int fd_;
  std::size_t bufferSize_;
  std::string buffer_;
  std::string row_;
};

/// The query log flusher: flushes `log` on every tick until the ticks end.
void RunQueryLogFlusher(QueryLog& log, Channel<Time>& ticks);

}  // namespace bf::samples
