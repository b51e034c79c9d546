// Serial-number arithmetic on 32-bit TCP sequence numbers.
#pragma once

#include <cstdint>

#include "capture/pkt.h"

namespace bf::tcp {

/// True when sequence number `a` comes before `b`, the numbers being taken as
/// points on a circle of 2^32 (RFC 1982): `a` is before `b` when `b` lies less
/// than 2^31 ahead of it. Initial sequence numbers are random, so a connection
/// may cross 2^32 after any number of bytes.
inline bool seqBefore(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) < 0;
}

/// True when `a` comes after `b`.
inline bool seqAfter(uint32_t a, uint32_t b) {
  return seqBefore(b, a);
}

/// The sequence number just past the segment's data, captured or missing (modulo 2^32).
inline uint32_t seqEnd(const capture::TcpPacket& p) {
  return p.Seq + p.SeqLen();
}

}  // namespace bf::tcp
