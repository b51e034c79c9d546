#!/usr/bin/env python3
"""Makes a copy of a capture file altered the way real networks alter TCP
traffic, without touching what the segments carry:

  swap     adjacent data segments of one direction change places (only where
           no data of the other direction lies between them, as a capture
           point beside the server can see them);
  late     an exact copy of a data segment arrives two data segments after
           the original (a retransmission after a lost acknowledgement);
  overlap  a data segment is re-sent merged with the start of the next one,
           right after the original;
  wrap     every sequence number of a connection is shifted so that each
           direction crosses 2^32 in the middle of a data segment.

usage: perturb_capture.py WAY IN.pcap OUT.pcap [--seed N] [--rate R]

The rate is the chance that an eligible segment is altered (swap, late,
overlap; default 0.2). The same seed gives the same copy. Reads and writes
the classic capture file format (micro- or nanosecond, either byte order)
with Ethernet, Linux cooked (v1 and v2) or null/loopback framing, IPv4 or
IPv6; other frames are copied unchanged.
"""

import argparse
import random
import struct
import sys

LINK_HEADER = {0: 4, 1: 14, 113: 16, 276: 20}
TCP_SYN, TCP_FIN, TCP_RST, TCP_ACK = 0x02, 0x01, 0x04, 0x10


class Record:
    """One frame with its capture header fields and, for TCP, where its
    headers and payload lie."""

    def __init__(self, ts_sec, ts_frac, wirelen, frame, link):
        self.ts_sec, self.ts_frac, self.wirelen = ts_sec, ts_frac, wirelen
        self.frame = bytearray(frame)
        self.tcp = None  # offset of the TCP header
        self.ip = None
        self.v6 = False
        self.payload_at = 0
        self.payload_len = 0
        self._parse(link)

    def _parse(self, link):
        f = self.frame
        at = LINK_HEADER.get(link)
        if at is None or len(f) < at:
            return
        if link == 1:
            while len(f) >= at and f[at - 2:at] in (b"\x81\x00", b"\x88\xa8", b"\x91\x00"):
                at += 4
        if len(f) < at + 40:
            return
        version = f[at] >> 4
        if version == 4 and f[at + 9] == 6:
            ihl = (f[at] & 0x0F) * 4
            total = struct.unpack_from(">H", f, at + 2)[0]
            self.ip, self.v6, tcp = at, False, at + ihl
            end = at + total
        elif version == 6 and f[at + 6] == 6:
            plen = struct.unpack_from(">H", f, at + 4)[0]
            self.ip, self.v6, tcp = at, True, at + 40
            end = at + 40 + plen
        else:
            return
        if len(f) < tcp + 20:
            self.ip = None
            return
        thl = (f[tcp + 12] >> 4) * 4
        self.tcp = tcp
        self.payload_at = tcp + thl
        self.payload_len = max(0, min(end, len(f)) - self.payload_at)

    # TCP fields.
    def endpoints(self):
        f, ip = self.frame, self.ip
        if self.v6:
            src, dst = bytes(f[ip + 8:ip + 24]), bytes(f[ip + 24:ip + 40])
        else:
            src, dst = bytes(f[ip + 12:ip + 16]), bytes(f[ip + 16:ip + 20])
        sport, dport = struct.unpack_from(">HH", f, self.tcp)
        return (src, sport), (dst, dport)

    def flags(self):
        return self.frame[self.tcp + 13]

    def seq(self):
        return struct.unpack_from(">I", self.frame, self.tcp + 4)[0]

    def set_seq(self, v):
        struct.pack_into(">I", self.frame, self.tcp + 4, v & 0xFFFFFFFF)

    def ack(self):
        return struct.unpack_from(">I", self.frame, self.tcp + 8)[0]

    def set_ack(self, v):
        struct.pack_into(">I", self.frame, self.tcp + 8, v & 0xFFFFFFFF)

    def payload(self):
        return bytes(self.frame[self.payload_at:self.payload_at + self.payload_len])

    def is_data(self):
        return self.tcp is not None and self.payload_len > 0 and not self.flags() & (TCP_SYN | TCP_FIN | TCP_RST)

    def with_payload(self, payload):
        """A copy of this segment carrying `payload` instead (lengths fixed)."""
        r = Record.__new__(Record)
        r.__dict__.update(self.__dict__)
        head = self.frame[:self.payload_at]
        tail = self.frame[self.payload_at + self.payload_len:]
        r.frame = bytearray(head) + bytearray(payload) + bytearray(tail)
        delta = len(payload) - self.payload_len
        r.payload_len = len(payload)
        r.wirelen = self.wirelen + delta
        if self.v6:
            plen = struct.unpack_from(">H", r.frame, self.ip + 4)[0]
            struct.pack_into(">H", r.frame, self.ip + 4, plen + delta)
        else:
            total = struct.unpack_from(">H", r.frame, self.ip + 2)[0]
            struct.pack_into(">H", r.frame, self.ip + 2, total + delta)
        return r

    def copy(self):
        return self.with_payload(self.payload())


def read_capture(path):
    with open(path, "rb") as fh:
        data = fh.read()
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        endian = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        endian = ">"
    else:
        sys.exit("perturb_capture: %s is not a capture file" % path)
    header = data[:24]
    link = struct.unpack_from(endian + "I", data, 20)[0] & 0x0FFFFFFF
    records, at = [], 24
    while at + 16 <= len(data):
        sec, frac, caplen, wirelen = struct.unpack_from(endian + "IIII", data, at)
        frame = data[at + 16:at + 16 + caplen]
        if len(frame) < caplen:
            sys.exit("perturb_capture: %s ends in the middle of a record" % path)
        records.append(Record(sec, frac, wirelen, frame, link))
        at += 16 + caplen
    return header, endian, records


def write_capture(path, header, endian, records):
    with open(path, "wb") as fh:
        fh.write(header)
        for r in records:
            fh.write(struct.pack(endian + "IIII", r.ts_sec, r.ts_frac, len(r.frame), r.wirelen))
            fh.write(r.frame)


def connection_key(r):
    a, b = r.endpoints()
    return (a, b) if a <= b else (b, a)


def data_by_connection(records):
    """Positions of the data segments of each connection, in file order."""
    conns = {}
    for i, r in enumerate(records):
        if r.is_data():
            conns.setdefault(connection_key(r), []).append(i)
    return conns


def swap(records, rng, rate):
    altered = 0
    for positions in data_by_connection(records).values():
        k = 0
        while k + 1 < len(positions):
            i, j = positions[k], positions[k + 1]
            a, b = records[i], records[j]
            if a.endpoints() == b.endpoints() and rng.random() < rate:
                records[i], records[j] = b, a
                altered += 1
                k += 2  # a segment moves once
            else:
                k += 1
    return records, altered


def late(records, rng, rate):
    inserts = []  # (position to insert before, record)
    for positions in data_by_connection(records).values():
        for k, i in enumerate(positions):
            if rng.random() < rate:
                # Two data segments later, or after the connection's last one
                # (before it closes).
                after = positions[min(k + 2, len(positions) - 1)]
                inserts.append((after + 1, records[i].copy()))
    for at, rec in sorted(inserts, key=lambda x: x[0], reverse=True):
        records.insert(at, rec)
    return records, len(inserts)


def overlap(records, rng, rate):
    inserts = []
    for positions in data_by_connection(records).values():
        for k in range(len(positions) - 1):
            a, b = records[positions[k]], records[positions[k + 1]]
            if a.endpoints() != b.endpoints() or b.seq() != (a.seq() + a.payload_len) & 0xFFFFFFFF:
                continue
            if b.payload_len < 2 or rng.random() >= rate:
                continue
            cut = rng.randint(1, b.payload_len - 1)
            inserts.append((positions[k] + 1, a.with_payload(a.payload() + b.payload()[:cut])))
    for at, rec in sorted(inserts, key=lambda x: x[0], reverse=True):
        records.insert(at, rec)
    return records, len(inserts)


def wrap(records, rng, _rate):
    # One shift per direction of each connection, so that a byte in the
    # middle of one of its data segments becomes sequence number 0.
    shifts = {}
    for positions in data_by_connection(records).values():
        by_dir = {}
        for i in positions:
            r = records[i]
            if r.payload_len >= 2:
                by_dir.setdefault(r.endpoints(), []).append(r)
        for direction, segs in by_dir.items():
            r = rng.choice(segs)
            byte = r.seq() + rng.randint(1, r.payload_len - 1)
            shifts[direction] = (-byte) & 0xFFFFFFFF
    for r in records:
        if r.tcp is None:
            continue
        src, dst = r.endpoints()
        if (src, dst) in shifts:
            r.set_seq(r.seq() + shifts[(src, dst)])
        if (dst, src) in shifts and r.flags() & TCP_ACK:
            r.set_ack(r.ack() + shifts[(dst, src)])
    return records, len(shifts)


WAYS = {"swap": swap, "late": late, "overlap": overlap, "wrap": wrap}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("way", choices=sorted(WAYS))
    p.add_argument("input")
    p.add_argument("output")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--rate", type=float, default=0.2)
    a = p.parse_args()
    if not 0 <= a.rate <= 1:
        sys.exit("perturb_capture: the rate must lie between 0 and 1")
    header, endian, records = read_capture(a.input)
    rng = random.Random(a.seed)
    records, altered = WAYS[a.way](records, rng, a.rate)
    write_capture(a.output, header, endian, records)
    print("%s: %d %s" % (a.way, altered, "directions shifted" if a.way == "wrap" else "segments altered"))


if __name__ == "__main__":
    main()
