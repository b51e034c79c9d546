#include "probe/segment_maker.h"

#include <cstring>

namespace bf::probe {

namespace {

// First sequence numbers of the two directions; any values do.
constexpr std::uint32_t kClientIsn = 0x10000000;
constexpr std::uint32_t kServerIsn = 0x60000000;

// The longest run of lost bytes read past as a gap; a longer one (far beyond
// what a ring holds) is taken as a sign of counts that cannot be trusted.
constexpr std::uint64_t kMaxLostGap = 1u << 30;

// The last bytes of a call when they were copied (in its prefix or its last
// piece), else empty.
std::span<const std::uint8_t> callEnd(const bf_probe_record& rec, std::span<const std::uint8_t> data) {
  if (rec.copied >= rec.len) return data.first(std::min<std::size_t>(rec.len, data.size()));
  if (rec.pieces == 0) return {};
  const std::size_t at = std::size_t{rec.copied} + std::size_t{rec.pieces - 1} * sizeof(bf_probe_piece);
  if (data.size() < at + sizeof(bf_probe_piece)) return {};
  bf_probe_piece pc;
  std::memcpy(&pc, data.data() + at, sizeof(pc));
  if (pc.len > BF_PROBE_PIECE_BYTES || pc.offset + std::uint64_t{pc.len} != rec.len) return {};
  return data.subspan(at + offsetof(bf_probe_piece, bytes), pc.len);
}

}  // namespace

bool EndsWithReadyForQuery(std::span<const std::uint8_t> data) {
  if (data.size() < 6) return false;
  const std::uint8_t* z = data.data() + data.size() - 6;
  const std::uint8_t st = z[5];
  return z[0] == 'Z' && z[1] == 0 && z[2] == 0 && z[3] == 0 && z[4] == 5 && (st == 'I' || st == 'T' || st == 'E');
}

void SegmentMaker::segment(Stream& s, bool request, std::uint16_t flags, std::span<const std::uint8_t> payload,
                           Time ts, const Emit& emit, std::uint32_t missing) {
  capture::TcpPacket p;
  const Endpoint& src = request ? s.conn.client : s.conn.server;
  const Endpoint& dst = request ? s.conn.server : s.conn.client;
  p.SrcAddr0 = src.addr[0];
  p.SrcAddr1 = src.addr[1];
  p.SrcAddr2 = src.addr[2];
  p.SrcAddr3 = src.addr[3];
  p.DstAddr0 = dst.addr[0];
  p.DstAddr1 = dst.addr[1];
  p.DstAddr2 = dst.addr[2];
  p.DstAddr3 = dst.addr[3];
  p.IsIPv4 = src.ipv4;
  p.Source = src.port;
  p.Dest = dst.port;
  p.IsRequest = request;
  p.Flags = flags;
  p.Seq = request ? s.reqNext : s.respNext;
  p.AckSeq = request ? s.respNext : s.reqNext;
  p.Timestamp = ts;
  p.Payload = payload;
  p.Missing = missing;
  if (request) {
    s.reqNext += p.SeqLen();
  } else {
    s.respNext += p.SeqLen();
  }
  emit(p);
}

void SegmentMaker::callSegments(Stream& s, bool request, const bf_probe_record& rec,
                                std::span<const std::uint8_t> data, Time ts, const Emit& emit) {
  constexpr std::uint16_t kFlags = capture::kTcpAck | capture::kTcpPsh;
  const auto copied = static_cast<std::uint32_t>(std::min<std::size_t>({rec.copied, rec.len, data.size()}));
  std::span<const std::uint8_t> pending = data.first(copied);
  std::uint32_t covered = copied;  // bytes of the call placed so far
  bool gap = false;
  for (std::uint32_t i = 0; i < rec.pieces && rec.copied == copied; ++i) {
    const std::size_t at = std::size_t{rec.copied} + std::size_t{i} * sizeof(bf_probe_piece);
    if (data.size() < at + sizeof(bf_probe_piece)) break;
    bf_probe_piece pc;
    std::memcpy(&pc, data.data() + at, sizeof(pc));
    if (pc.len > BF_PROBE_PIECE_BYTES || pc.offset > rec.len || pc.len > rec.len - pc.offset) break;
    std::uint32_t off = pc.offset;
    std::uint32_t n = pc.len;
    if (off + n <= covered) continue;
    const std::uint8_t* bytes = data.data() + at + offsetof(bf_probe_piece, bytes);
    if (off < covered) {
      bytes += covered - off;
      n -= covered - off;
      off = covered;
    }
    if (off > covered) gap = true;
    if (!pending.empty() || off > covered) segment(s, request, kFlags, pending, ts, emit, off - covered);
    pending = {bytes, n};
    covered = off + n;
  }
  if (rec.len > covered) gap = true;
  segment(s, request, kFlags, pending, ts, emit, rec.len - covered);
  if (gap) ++counts_.gaps;
}

void SegmentMaker::resync(Stream& s, Time ts, const Emit& emit) {
  if (s.resyncing) return;
  ++counts_.resynchronised;
  close(s, capture::kTcpRst, ts, emit);
  s.resyncing = true;
  s.midStream = true;
}

void SegmentMaker::open(Stream& s, Time ts, const Emit& emit) {
  s.open = true;
  s.reqNext = kClientIsn;
  s.respNext = kServerIsn;
  if (!s.midStream) {
    segment(s, true, capture::kTcpSyn, {}, ts, emit);
    s.reqNext += 1;  // the SYN takes one sequence number
  }
}

void SegmentMaker::close(Stream& s, std::uint16_t flag, Time ts, const Emit& emit) {
  if (!s.open) return;
  segment(s, true, static_cast<std::uint16_t>(flag | capture::kTcpAck), {}, ts, emit);
  s.open = false;
}

void SegmentMaker::take(const bf_probe_record& rec, std::span<const std::uint8_t> data,
                        std::int64_t realtimeOffsetNs, const Emit& emit) {
  const pid_t tgid = static_cast<pid_t>(rec.tgid);
  const Time ts = Time::fromUnixNanos(static_cast<std::int64_t>(rec.ts_ns) + realtimeOffsetNs);
  auto it = streams_.find(tgid);
  if (rec.kind == BF_PROBE_EXIT) {
    if (it == streams_.end()) return;
    counts_.lostRecords += rec.lost_records;
    close(it->second, capture::kTcpFin, ts, emit);
    streams_.erase(it);
    preexisting_.erase(tgid);
    return;
  }
  const bool fork = rec.kind == BF_PROBE_FORK;
  if (rec.kind != BF_PROBE_READ && rec.kind != BF_PROBE_WRITE && !fork) return;
  if (fork) {
    // A new backend's socket is looked up as it is forked, while the
    // connection surely lives; when it is not there yet, at its first record.
    if (it != streams_.end()) streams_.erase(it);  // a reused process id
    preexisting_.erase(tgid);
    if (auto c = lookup_(tgid)) {
      Stream s;
      s.conn = *c;
      streams_.emplace(tgid, s);
    }
    return;
  }
  if (it == streams_.end()) {
    Stream s;
    if (auto c = lookup_(tgid)) {
      s.conn = *c;
      s.midStream = preexisting_.count(tgid) != 0;
    } else {
      s.ignored = true;
    }
    it = streams_.emplace(tgid, s).first;
  }
  Stream& s = it->second;
  ++counts_.records;
  if (!s.counted) {
    s.counted = true;
    ++(s.ignored ? counts_.unmapped : counts_.connections);
  }
  if (s.ignored) return;
  const bool request = rec.kind == BF_PROBE_READ;
  if (rec.copied < rec.len) ++counts_.cutRecords;
  if (rec.lost_records != 0) {
    counts_.lostRecords += rec.lost_records;
    s.lost += rec.lost_records;
    const std::uint64_t lostBytes = rec.lost_read_bytes + rec.lost_write_bytes;
    const bool oneWay = rec.lost_read_bytes == 0 || rec.lost_write_bytes == 0;
    if (lostBytes != 0 && s.open && oneWay && lostBytes <= kMaxLostGap) {
      // The lost calls all came before this one, in one direction: a gap there.
      segment(s, rec.lost_read_bytes != 0, capture::kTcpAck | capture::kTcpPsh, {}, ts, emit,
              static_cast<std::uint32_t>(lostBytes));
      ++counts_.gaps;
    } else if (lostBytes != 0) {
      resync(s, ts, emit);
    }
  }
  if (s.resyncing) {
    if (!request && EndsWithReadyForQuery(callEnd(rec, data))) s.resyncing = false;
    return;
  }
  if (!s.open) {
    // Picked up mid-stream, the first bytes must be the client's: server
    // bytes before them answer requests never seen.
    if (s.midStream && !request) return;
    open(s, ts, emit);
  }
  callSegments(s, request, rec, data, ts, emit);
}

void SegmentMaker::gone(pid_t tgid, Time ts, const Emit& emit) {
  auto it = streams_.find(tgid);
  if (it == streams_.end()) return;
  close(it->second, capture::kTcpFin, ts, emit);
  streams_.erase(it);
  preexisting_.erase(tgid);
}

std::vector<pid_t> SegmentMaker::tracked() const {
  std::vector<pid_t> out;
  for (const auto& [tgid, s] : streams_) out.push_back(tgid);
  return out;
}

std::uint64_t SegmentMaker::lostRecordsOf(pid_t tgid) const {
  auto it = streams_.find(tgid);
  return it == streams_.end() ? 0 : it->second.lost;
}

std::pair<std::string, std::uint64_t> SegmentMaker::mostLost() const {
  std::pair<std::string, std::uint64_t> most{"", 0};
  for (const auto& [tgid, s] : streams_) {
    if (s.lost > most.second) most = {s.conn.client.toTcpAddr().toString(), s.lost};
  }
  return most;
}

}  // namespace bf::probe
