#pragma once

// Turns the TLS probes' records of each server process into the TCP segments of its client
// connection, so that the sniffer and the decoder read them as they read a capture.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "capture/pkt.h"
#include "common/time.h"
#include "probe/server_processes.h"
#include "probe/ssl_record.h"

namespace bf::probe {

/// The client connection a server process serves, or nothing when it serves
/// none that is watched (a process without a bound TCP connection).
struct ProcessConnection {
  Endpoint client;
  Endpoint server;
};

/// Finds the connection of a process; called once per process.
using ConnectionLookup = std::function<std::optional<ProcessConnection>(pid_t tgid)>;

/// Counts of what the maker did, cumulative.
struct SegmentMakerCounts {
  std::uint64_t records = 0;            ///< data records taken
  std::uint64_t lostRecords = 0;        ///< records the ring lost, as the records after them report
  std::uint64_t connections = 0;        ///< processes whose connection was read
  std::uint64_t unmapped = 0;           ///< processes with TLS traffic but no watched connection
  std::uint64_t resynchronised = 0;     ///< times a connection was restarted after lost or cut data
  std::uint64_t cutRecords = 0;         ///< records longer than the copy limit
  std::uint64_t gaps = 0;               ///< runs of bytes left out (lost, or not copied) given as gaps
};

/// A PostgreSQL backend serves exactly one client connection, so each
/// process stands for one connection. Client bytes (SSL_read) become request
/// segments and server bytes (SSL_write) response segments, with sequence
/// numbers that run on per direction, acknowledgements that follow the other
/// direction, and the record's time. A process first seen through its fork
/// opens its connection with a SYN; one already running when the probes
/// started is picked up mid-stream, as a capture would pick it up.
///
/// Bytes of a call beyond the copy limit are a gap of known length in its
/// direction (the segment's `Missing`), broken by the pieces the kernel kept:
/// the headers of the messages there (and small messages whole), so the
/// decoder frames on across the gap and counts the data rows it skips.
///
/// Records the ring lost are given as a gap too when their bytes were all of
/// one direction: both directions' positions then stay exact, and the decoder
/// reads past the gap, or drops the turn whose framing it took. Lost bytes of
/// both directions leave a hole whose order is unknown: the connection is
/// closed with a RST, and the records of the process are dropped until the
/// server next says ReadyForQuery at the end of a write; the connection then
/// starts again mid-stream with the next client bytes. Nothing is decoded
/// across a hole.
class SegmentMaker {
public:
  using Emit = std::function<void(capture::TcpPacket&)>;

  explicit SegmentMaker(ConnectionLookup lookup) : lookup_(std::move(lookup)) {}

  /// A process that was already running when the probes started.
  void preexisting(pid_t tgid) { preexisting_.insert(tgid); }

  /// Takes one record (header and its copied bytes); `realtimeOffsetNs` turns
  /// its monotonic time into the capture clock.
  void take(const bf_probe_record& rec, std::span<const std::uint8_t> data, std::int64_t realtimeOffsetNs,
            const Emit& emit);

  /// Closes the connection of a process that is gone without an exit record
  /// (the ring lost it).
  void gone(pid_t tgid, Time ts, const Emit& emit);

  /// The processes with a connection being read.
  std::vector<pid_t> tracked() const;

  const SegmentMakerCounts& counts() const { return counts_; }
  /// Lost records of one process so far (0 for one not tracked).
  std::uint64_t lostRecordsOf(pid_t tgid) const;
  /// The tracked connection that lost the most records: its client and the
  /// count (0 when none lost any).
  std::pair<std::string, std::uint64_t> mostLost() const;

private:
  struct Stream {
    bool ignored = false;     ///< no watched connection: records dropped
    bool open = false;        ///< the sniffer has a connection for it
    bool resyncing = false;   ///< dropping records until the next ReadyForQuery
    bool midStream = false;   ///< the next opening is without a SYN
    bool counted = false;     ///< its first data record was counted
    ProcessConnection conn;
    std::uint32_t reqNext = 0;
    std::uint32_t respNext = 0;
    std::uint64_t lost = 0;
  };

  void segment(Stream& s, bool request, std::uint16_t flags, std::span<const std::uint8_t> payload, Time ts,
               const Emit& emit, std::uint32_t missing = 0);
  /// The segments of one call: its copied prefix and pieces, with the bytes
  /// between them and after the last as gaps.
  void callSegments(Stream& s, bool request, const bf_probe_record& rec, std::span<const std::uint8_t> data, Time ts,
                    const Emit& emit);
  /// Starts dropping the process's records until the next ReadyForQuery.
  void resync(Stream& s, Time ts, const Emit& emit);
  void open(Stream& s, Time ts, const Emit& emit);
  void close(Stream& s, std::uint16_t flag, Time ts, const Emit& emit);

  ConnectionLookup lookup_;
  std::unordered_map<pid_t, Stream> streams_;
  std::unordered_set<pid_t> preexisting_;
  SegmentMakerCounts counts_;
};

/// True when `data` (a whole write) ends with a ReadyForQuery message.
bool EndsWithReadyForQuery(std::span<const std::uint8_t> data);

}  // namespace bf::probe
