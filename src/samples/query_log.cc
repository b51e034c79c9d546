/*
 * Turns statements into CSV rows and appends them to a file through a memory buffer. Write formats
 * a row and adds it to the buffer, calling writeOut when the buffer would overflow or is full;
 * Flush, driven by the flusher's ticks, empties it in between. Both take mu_, which guards the
 * buffer and the reused row string.
 */
#include "samples/query_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/format.h"

namespace bf::samples {

namespace {

// Go's unicode.IsSpace for the first rune of a field, read from UTF-8.
bool startsWithSpace(std::string_view f) {
  if (f.empty()) return false;
  const auto b = static_cast<unsigned char>(f[0]);
  // Covers the ASCII range from tab to carriage return, so also line feed, vertical tab and form
  // feed.
  if (b == ' ' || (b >= '\t' && b <= '\r')) return true;
  if (b < 0x80) return false;
  std::uint32_t cp = 0;
  if ((b & 0xE0) == 0xC0 && f.size() >= 2) {
    // Bytes C2 A0 give (2 << 6) | 0x20 = 0xA0, the no-break space.
    cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(f[1]) & 0x3Fu);
  } else if ((b & 0xF0) == 0xE0 && f.size() >= 3) {
    cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(f[1]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(f[2]) & 0x3Fu);
  } else {
    return false;
  }
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool needsQuotes(std::string_view f) {
  // An empty field stays unquoted, leaving nothing between its commas.
  if (f.empty()) return false;
  if (f == "\\.") return true;  // would read back as a PostgreSQL COPY end marker
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return startsWithSpace(f);
}

}  // namespace

std::string GoTimeString(Time t) {
  const std::int64_t ns = t.unixNanos();
  std::time_t secs = static_cast<std::time_t>(t.unix());
  const auto frac = static_cast<std::int64_t>(ns - static_cast<std::int64_t>(secs) * 1000000000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    // 250000000 ns prints as ".250000000" and is cut to ".25". The loop ends because a nonzero
    // fraction has a nonzero digit.
    std::string_view fv(f);
    while (fv.back() == '0') fv.remove_suffix(1);
    out += fv;
  }
  const long off = tm.tm_gmtoff;
  // The sign is printed separately, so the divisions work on a positive number: -12600 s gives
  // 12600 / 3600 = 3 and 210 % 60 = 30, hence "-0330".
  const long a = off < 0 ? -off : off;
  out += bf::format(" %c%02d%02d", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  out += ' ';
  // Without a zone name, the offset is printed a second time in its place.
  if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') {
    out += tm.tm_zone;
  } else {
    out += bf::format("%c%02d%02d", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

void AppendCsvField(std::string& row, std::string_view field) {
  if (!needsQuotes(field)) {
    row += field;
    return;
  }
  row += '"';
  for (char c : field) {
    // The field a"b becomes "a""b".
    if (c == '"') row += '"';
    row += c;
  }
  row += '"';
}

QueryLog::QueryLog(int fd, std::size_t bufferSize) : fd_(fd), bufferSize_(bufferSize) {
  buffer_.reserve(bufferSize_);
}

// The flush must come before the close, or rows still buffered would be lost.
QueryLog::~QueryLog() {
  (void)Flush();
  ::close(fd_);
}

Result<std::unique_ptr<QueryLog>> QueryLog::Open(const std::string& path, std::int64_t bufferSize) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Error(bf::format("open %s: %s", path, std::strerror(errno)));
  const std::size_t size = bufferSize < 1 ? kMinQueryLogBuffer : static_cast<std::size_t>(bufferSize);
  return std::unique_ptr<QueryLog>(new QueryLog(fd, size));
}

Status QueryLog::writeOut() {
  std::size_t done = 0;
  // write may take fewer bytes than asked; the loop continues from `done`. A call interrupted by a
  // signal is simply repeated.
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before later calls can change it.
      const int err = errno;
      // A file that refuses writes must not make the buffer grow without end.
      buffer_.clear();
      return Error(bf::format("write: %s", std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

Status QueryLog::Write(Time ts, std::uint64_t queryId, std::string_view digest, std::string_view text) {
  std::lock_guard lock(mu_);
  row_.clear();
  AppendCsvField(row_, GoTimeString(ts));
  row_ += ',';
  row_ += std::to_string(queryId);
  row_ += ',';
  AppendCsvField(row_, digest);
  row_ += ',';
  AppendCsvField(row_, text);
  row_ += '\n';
  // Older rows go out first when the new one doesn't fit: 4000 bytes held plus a 200-byte row
  // exceeds 4096. A row larger than the whole buffer is appended to an empty one and written at
  // once below.
  if (buffer_.size() + row_.size() > bufferSize_ && !buffer_.empty()) {
    if (auto st = writeOut(); !st) return st;
  }
  buffer_ += row_;
  if (buffer_.size() >= bufferSize_) return writeOut();
  return {};
}

Status QueryLog::Flush() {
  std::lock_guard lock(mu_);
  return writeOut();
}

// A failed flush doesn't end the loop, and a last flush after the ticks end writes the rows added
// since the previous one.
void RunQueryLogFlusher(QueryLog& log, Channel<Time>& ticks) {
  while (ticks.recv()) (void)log.Flush();
  (void)log.Flush();
}

}  // namespace bf::samples
