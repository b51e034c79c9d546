#include "tcp/stream.h"

#include <algorithm>
#include <utility>

namespace bf::tcp {

void TcpStream::release(Entry& e) {
  if (e.owned) delete e.pkt;
  e.pkt = nullptr;
}

void TcpStream::insertBorrowed(uint32_t pos, TcpPacket* pkt) {
  entries_.insert(entries_.begin() + pos, Entry{pkt, false});
}

void TcpStream::appendOwned(TcpPacket* pkt) {
  entries_.push_back(Entry{pkt, true});
}

void TcpStream::own(uint32_t pos, bool mayMove) {
  Entry& e = entries_[pos];
  if (e.owned) return;
  auto* copy = mayMove ? new TcpPacket(std::move(*e.pkt)) : new TcpPacket(*e.pkt);
  copy->Save();
  e.pkt = copy;
  e.owned = true;
}

void TcpStream::ownBorrowed(bool mayMove) {
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].owned) own(i, mayMove);
  }
}

void TcpStream::eraseFront(uint32_t n) {
  n = std::min<uint32_t>(n, size());
  for (uint32_t i = 0; i < n; ++i) {
    passed(seqEnd(*entries_[i].pkt));
    release(entries_[i]);
  }
  entries_.erase(entries_.begin(), entries_.begin() + n);
}

void TcpStream::erase(uint32_t pos) {
  release(entries_[pos]);
  entries_.erase(entries_.begin() + pos);
}

void TcpStream::clearEntries() {
  for (auto& e : entries_) {
    passed(seqEnd(*e.pkt));
    release(e);
  }
  entries_.clear();
}

void TcpStream::stripPayloads() {
  for (auto& e : entries_) e.pkt->Payload = {};
  forgetNext();
}

uint32_t TcpStream::lowerBound(uint32_t seq) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                             [](const Entry& e, uint32_t s) { return seqBefore(e.pkt->Seq, s); });
  return static_cast<uint32_t>(it - entries_.begin());
}

uint32_t TcpStream::leadingRun() const {
  if (entries_.empty()) return 0;
  const uint32_t ack = entries_[0].pkt->AckSeq;
  uint32_t n = 1;
  while (n < entries_.size() && continuesRun(*entries_[n - 1].pkt, *entries_[n].pkt, ack)) ++n;
  return n;
}

}  // namespace bf::tcp
