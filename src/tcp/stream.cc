#include "tcp/stream.h"

#include <algorithm>
#include <utility>

namespace bf::tcp {

namespace {

std::atomic<int64_t> gBuffered{0};
std::atomic<int64_t> gLimit{0};
std::atomic<bool> gOver{false};

}  // namespace

void SetStreamMemoryLimit(int64_t bytes) {
  gLimit.store(bytes, std::memory_order_relaxed);
}

int64_t StreamMemoryLimit() {
  return gLimit.load(std::memory_order_relaxed);
}

int64_t BufferedPayloadBytes() {
  return gBuffered.load(std::memory_order_relaxed);
}

bool takeStreamMemoryOver() {
  // A plain load first: the flag is read for every segment and set rarely.
  return gOver.load(std::memory_order_relaxed) && gOver.exchange(false, std::memory_order_relaxed);
}

// Changes only the process total, not any stream's own count. With a limit of 1000 and a total of
// 900, adding 200 raises the flag, while adding 100 does not; a limit of 0 or less turns the check
// off.
void AccountStreamMemory(int64_t delta) {
  const int64_t total = gBuffered.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (delta > 0) {
    const int64_t limit = gLimit.load(std::memory_order_relaxed);
    if (limit > 0 && total > limit) gOver.store(true, std::memory_order_relaxed);
  }
}

void TcpStream::account(int64_t delta) {
  // A separate load and store lose no update only while one thread at a time changes this stream;
  // other threads may still read the count.
  bytes_.store(bytes_.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  const int64_t total = gBuffered.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (delta > 0) {
    const int64_t limit = gLimit.load(std::memory_order_relaxed);
    if (limit > 0 && total > limit) gOver.store(true, std::memory_order_relaxed);
  }
}

// Leaves a null packet in the entry, so callers must remove the entry before anything reads it
// again.
void TcpStream::release(Entry& e) {
  if (e.owned) {
    if (!e.pkt->Payload.empty()) account(-static_cast<int64_t>(e.pkt->Payload.size()));
    delete e.pkt;
  }
  e.pkt = nullptr;
}

void TcpStream::insertBorrowed(uint32_t pos, TcpPacket* pkt) {
  entries_.insert(entries_.begin() + pos, Entry{pkt, false});
}

void TcpStream::appendOwned(TcpPacket* pkt) {
  entries_.push_back(Entry{pkt, true});
  if (!pkt->Payload.empty()) account(static_cast<int64_t>(pkt->Payload.size()));
}

// With mayMove the caller's packet is moved from, so its contents must not be relied on
// afterwards.
void TcpStream::own(uint32_t pos, bool mayMove) {
  Entry& e = entries_[pos];
  if (e.owned) return;
  auto* copy = mayMove ? new TcpPacket(std::move(*e.pkt)) : new TcpPacket(*e.pkt);
  copy->Save();
  e.pkt = copy;
  e.owned = true;
  if (!copy->Payload.empty()) account(static_cast<int64_t>(copy->Payload.size()));
}

void TcpStream::ownBorrowed(bool mayMove) {
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].owned) own(i, mayMove);
  }
}

void TcpStream::eraseFront(uint32_t n) {
  n = std::min<uint32_t>(n, size());
  for (uint32_t i = 0; i < n; ++i) {
    // Must come before the release, which may free the packet.
    passed(seqEnd(*entries_[i].pkt));
    release(entries_[i]);
  }
  entries_.erase(entries_.begin(), entries_.begin() + n);
}

void TcpStream::erase(uint32_t pos) {
  release(entries_[pos]);
  entries_.erase(entries_.begin() + pos);
}

void TcpStream::dropPayloadPrefix(uint32_t pos, std::size_t n) {
  Entry& e = entries_[pos];
  const std::size_t before = e.pkt->Payload.size();
  e.pkt->DropPayloadPrefix(n);
  // Counts the actual change in size: a payload going from 100 to 70 bytes gives -30.
  if (e.owned) account(static_cast<int64_t>(e.pkt->Payload.size()) - static_cast<int64_t>(before));
}

void TcpStream::clearEntries() {
  for (auto& e : entries_) {
    passed(seqEnd(*e.pkt));
    release(e);
  }
  entries_.clear();
}

void TcpStream::stripPayloads() {
  for (auto& e : entries_) {
    if (e.owned && !e.pkt->Payload.empty()) {
      account(-static_cast<int64_t>(e.pkt->Payload.size()));
      // Moving the record out frees its bytes; the header stays here.
      TcpPacket sink;
      sink = std::move(*e.pkt);
    }
    e.pkt->Payload = {};
    e.pkt->Missing = 0;
  }
  forgetNext();
}

// With entries at 100, 200 and 300, seq 200 gives 1, 250 gives 2 and 301 gives 3, the end.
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
