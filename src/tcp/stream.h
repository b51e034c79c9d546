#pragma once

// One direction of a TCP connection: buffered segments and their in-order reassembly.

#include <atomic>
#include <cstdint>
#include <vector>

#include "capture/pkt.h"
#include "tcp/seqnum.h"

namespace bf::tcp {

using capture::TcpPacket;

/// The process-wide bound on payload bytes held in buffered (owned) segments
/// by every stream; 0 means no bound. Crossing it raises a flag that the
/// sniffers take (takeStreamMemoryOver) to drop the largest buffer.
void SetStreamMemoryLimit(int64_t bytes);
/// The bound the agent and the offline tools apply unless told otherwise:
/// 256 MiB of buffered payload in all.
inline constexpr int64_t kDefaultStreamMemoryLimit = int64_t{256} << 20;
int64_t StreamMemoryLimit();
/// Payload bytes held by every stream now.
int64_t BufferedPayloadBytes();
/// Takes (reads and clears) the flag raised when a buffered segment took the
/// total over the bound.
bool takeStreamMemoryOver();
/// Adds to (or, negative, takes from) the payload bytes held: for copies held
/// outside a stream, such as the segments queued for a connection's task.
void AccountStreamMemory(int64_t delta);

/// One direction's buffered segments, in ascending sequence order, plus the
/// acknowledgement number of the current run and the sequence number of the
/// last accepted segment.
///
/// An entry either borrows a packet (only for the duration of one decoder
/// call: the segment being delivered) or owns a saved heap copy. Buffers keep
/// their capacity when emptied, so a connection whose requests and responses
/// each fit one segment buffers nothing and allocates nothing per segment.
class TcpStream {
public:
  TcpStream() = default;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream() { clear(); }

  uint32_t size() const { return static_cast<uint32_t>(entries_.size()); }
  bool empty() const { return entries_.empty(); }
  const TcpPacket& at(uint32_t i) const { return *entries_[i].pkt; }
  const TcpPacket& front() const { return *entries_.front().pkt; }
  const TcpPacket& back() const { return *entries_.back().pkt; }
  bool present(uint32_t i) const { return i < entries_.size() && entries_[i].pkt != nullptr; }

  /// Inserts a borrowed packet at `pos`; later entries move up one place.
  void insertBorrowed(uint32_t pos, TcpPacket* pkt);
  /// Appends a borrowed packet (the common case of insertBorrowed, inline:
  /// a record layer hands on one per record).
  void appendBorrowed(TcpPacket* pkt) { entries_.push_back(Entry{pkt, false}); }
  /// Appends a packet that the stream takes over.
  void appendOwned(TcpPacket* pkt);
  /// Makes the entry at `pos` an owned, saved copy unless it already is one.
  /// With `mayMove` the borrowed record is a disposable copy and is moved
  /// instead of copied.
  void own(uint32_t pos, bool mayMove);
  /// Makes the borrowed entry, if one is left after a decoder call, an owned
  /// saved copy.
  void ownBorrowed(bool mayMove);

  /// Removes the first `n` entries.
  void eraseFront(uint32_t n);
  /// Removes the entry at `pos`, a duplicate of data already taken.
  void erase(uint32_t pos);
  /// Drops the first n payload bytes of the entry at pos (the part of an
  /// overlap already taken), keeping the buffered-byte count right.
  void dropPayloadPrefix(uint32_t pos, std::size_t n);
  /// Removes every entry.
  void clear() {
    // Most calls find nothing buffered or only the segment just delivered,
    // borrowed: only owned entries need the out-of-line work.
    if (entries_.size() == 1 && !entries_.front().owned) {
      passed(seqEnd(*entries_.front().pkt));
      entries_.clear();
    } else if (!entries_.empty()) {
      clearEntries();
    }
    discarding = false;
  }
  /// Drops the payload of every entry; the entries themselves stay. The
  /// next expected byte is forgotten with them.
  void stripPayloads();

  /// Payload bytes this stream holds in owned copies (readable from any thread).
  int64_t bufferedBytes() const { return bytes_.load(std::memory_order_relaxed); }
  /// Set when the buffer was dropped for the process-wide bound: the rest of
  /// the run is dropped too. Emptying the stream clears it.
  bool discarding = false;

  /// First position whose packet has `Seq` at or after seq (binary search in
  /// sequence-number order).
  uint32_t lowerBound(uint32_t seq) const;

  /// Moves the next expected byte on to `end` when that lies beyond it.
  void passed(uint32_t end) {
    if (nextKnown && seqAfter(end, nextSeq)) nextSeq = end;
  }
  /// Forgets the next expected byte (a restart, a new connection, lost data).
  void forgetNext() { nextKnown = false; }

  /// Packet count of the run at the start of the buffer (the contiguity rule
  /// of the reader).
  uint32_t leadingRun() const;

  uint32_t lastAck = 0;
  uint32_t lastSeq = 0;
  /// The sequence number just past the last byte handed to the decoder, given
  /// up, or buffered in one run with them: the next byte the direction
  /// expects. A segment wholly before it is a duplicate; one starting beyond it
  /// leaves a gap. Unknown until a stream's first segment is taken and after a
  /// restart. Removing entries moves it past them.
  uint32_t nextSeq = 0;
  bool nextKnown = false;
  /// Where the data of the known stream began: the first byte taken since the
  /// next expected byte became known. Data before it was never seen, so a
  /// segment starting there is not a copy of anything taken.
  uint32_t baseSeq = 0;

  /// The stream's known data starts at `seq`.
  void startAt(uint32_t seq) {
    nextKnown = true;
    nextSeq = seq;
    baseSeq = seq;
  }

private:
  struct Entry {
    TcpPacket* pkt;
    bool owned;
  };
  void release(Entry& e);
  void clearEntries();
  void account(int64_t delta);

  std::vector<Entry> entries_;
  // Written by the stream's owner only; read by the sniffer looking for the
  // largest buffer.
  std::atomic<int64_t> bytes_{0};
};

/// True when `next` continues `prev` in one run: the same acknowledgement
/// number and a sequence number right after prev's data (captured or missing:
/// a segment cut by the snapshot length still covers its whole length).
inline bool continuesRun(const TcpPacket& prev, const TcpPacket& next, uint32_t runAck) {
  return next.AckSeq == runAck && next.Seq == prev.Seq + prev.SeqLen();
}

}  // namespace bf::tcp
