#include "tcp/connection.h"

#include <exception>
#include <thread>
#include <utility>

#include "common/panic.h"
#include "log/log.h"
#include "tcp/reader.h"

namespace bf::tcp {

namespace {

constexpr size_t kAsyncQueueCapacity = 100;
// An unforced partial send gives up the data in front of a gap only when at
// least this many packets wait behind it.
constexpr uint32_t kPacketsBehindGap = 17;

std::string panicText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace

TcpConnection::TcpConnection(uint64_t key, TcpConnectionHandlerPtr handler, ConnectionOwner& owner,
                             uint32_t streamLimit, AsyncWaits waits)
    : key_(key), handler_(std::move(handler)), owner_(owner), streamLimit_(streamLimit), waits_(waits) {}

TcpConnection::~TcpConnection() = default;

DecoderResponse TcpConnection::deliver(bool response, Time ts, TcpReader* reader) {
  return response ? handler_->OnResponse(ts, reader) : handler_->OnRequest(ts, reader);
}

void TcpConnection::dropDuplicate() {
  owner_.duplicateSegment();
}

void TcpConnection::extendRun(TcpStream& s, uint32_t from) {
  // The buffered segments behind the one just taken: those that now continue
  // the run move the next expected byte on; copies of data already taken are
  // dropped and overlaps cut, so the reader sees one run without seams.
  uint32_t i = from;
  while (i < s.size()) {
    const TcpPacket& q = s.at(i);
    if (!seqAfter(seqEnd(q), s.nextSeq)) {
      s.erase(i);
      dropDuplicate();
      continue;
    }
    if (seqBefore(q.Seq, s.nextSeq)) s.dropPayloadPrefix(i, s.nextSeq - q.Seq);
    if (q.Seq != s.nextSeq) break;
    s.nextSeq = seqEnd(q);
    ++i;
  }
}

void TcpConnection::skipGap(TcpStream& s) {
  if (s.empty() || !s.nextKnown || !seqAfter(s.front().Seq, s.nextSeq)) return;
  s.nextSeq = seqEnd(s.front());
  extendRun(s, 1);
}

bool TcpConnection::placeAgainstNext(TcpStream& s, TcpPacket& p, bool& gap) {
  gap = false;
  if (!s.nextKnown || !p.HasData()) return true;
  if (!seqAfter(seqEnd(p), s.nextSeq)) {
    dropDuplicate();
    return false;
  }
  if (seqBefore(p.Seq, s.nextSeq)) p.DropPayloadPrefix(s.nextSeq - p.Seq);
  gap = p.Seq != s.nextSeq;
  return true;
}

void TcpConnection::dropBuffered() {
  dropRequested_.store(false, std::memory_order_relaxed);
  for (TcpStream* s : {&request_, &response_}) {
    if (s->empty() || !s->front().HasData()) continue;
    s->stripPayloads();
    s->discarding = true;
  }
}

PushResult TcpConnection::pushPacket(TcpPacket& p, bool disposable) {
  dropIfRequested();
  if (serverGoneAtStart_) tellServerGone();
  const bool isReq = p.IsRequest;
  TcpStream& own = isReq ? request_ : response_;
  TcpStream& other = isReq ? response_ : request_;
  const bool syn = (p.Flags & capture::kTcpSyn) != 0;
  // Data from before the first byte this stream took was never seen (a
  // connection picked up mid-stream, the first segments reordered): where it
  // belongs is not known, and the stream is handled as without a next byte.
  if (own.nextKnown && !syn && p.HasData() && seqBefore(p.Seq, own.baseSeq)) own.forgetNext();
  // A copy of data already taken (a retransmission, however late) is dropped
  // before it can end a run or reset the decoder.
  if (own.nextKnown && !syn && p.HasData() && !seqAfter(seqEnd(p), own.nextSeq)) {
    dropDuplicate();
    return {};
  }

  uint32_t b = own.size();
  const uint32_t c = other.size();
  uint32_t e = 0;
  const uint32_t limit = streamLimit_;

  const bool boundary = c > 0 || own.lastAck != p.AckSeq || (isReq && processingResponse_);
  if (boundary) {
    if (b == 0 && c == 0) {
      if (isReq || processingResponse_) {
        if (((isReq && !processingResponse_) || (!isReq && processingResponse_)) && own.lastAck != p.AckSeq) {
          flush(true, false);
        }
        handler_->OnReset();
        processingResponse_ = false;
      }
    } else {
      bool requestOnly = false;
      if (!(isReq || b > 0 || processingResponse_)) {
        // A response while only request data waits: if it acknowledges
        // exactly up to the end of that data, the request is complete and the
        // exchange goes on. The end, not the amount waiting: the decoder may
        // have taken the request's first segments already.
        if (own.lastAck == 0) {
          requestOnly = true;
        } else if (seqAfter(p.AckSeq, own.lastAck)) {
          requestOnly = p.AckSeq == (request_.nextKnown ? request_.nextSeq : seqEnd(request_.back()));
        }
      }
      flush(true, requestOnly);
      if (isReq) {
        handler_->OnReset();
        processingResponse_ = false;
        nextSequenceNumber_ = 0;
      } else if (b > 0 || processingResponse_) {
        handler_->OnReset();
        processingResponse_ = false;
      }
    }
    other.clear();
    own.lastAck = p.AckSeq;
    own.lastSeq = p.Seq;
    e = 0;
  }

  // Against the next expected byte (which handing over buffered data above
  // may have moved): a copy is dropped, an overlap cut to its new bytes, and
  // a segment starting beyond it waits in the buffer for the missing bytes.
  bool gap = false;
  if (!syn && !placeAgainstNext(own, p, gap)) return {};

  if (!boundary) {
    // Dropped for the process-wide bound: the rest of the run goes too.
    if (own.discarding) return {};
    if (limit > 0 && b == limit && own.front().HasData()) {
      if (partialSend(!isReq, true, true) != partialFail) b = own.size();
      // Handing over may have given up a gap and moved the next expected byte.
      if (!syn && !placeAgainstNext(own, p, gap)) return {};
    }
    if (b == 0) {
      if (!own.nextKnown && p.Seq == own.lastSeq && own.lastSeq != 0) {
        dropDuplicate();
        return {};
      }
      own.lastSeq = p.Seq;
      e = 0;
    } else if (limit > 0 && b >= limit) {
      // Over the limit: drop this direction's payloads and ignore the rest
      // of the run; the emptied buffer is never offered to the decoder.
      if (own.front().HasData()) own.stripPayloads();
      return {};
    } else if (seqBefore(own.back().Seq, p.Seq)) {
      own.lastSeq = p.Seq;
      e = b;
    } else {
      e = own.lowerBound(p.Seq);
      if (own.at(e).Seq == p.Seq) {
        dropDuplicate();
        return {};
      }
      if (e == 0 && !own.nextKnown) {
        // Without a known next byte, a segment in front of everything
        // buffered means the stream started over.
        flush(false, false);
        handler_->OnClear();
        processingResponse_ = false;
        other.clear();
        nextSequenceNumber_ = 0;
      }
    }
  }

  if (syn) {
    flush(false, false);
    handler_->OnClear();
    processingResponse_ = false;
    if (isReq) nextSequenceNumber_ = p.Seq + 1;
    // The first data byte of a direction follows its SYN.
    own.startAt(p.Seq + 1);
    // A client's bare SYN starts a new connection: the other direction's
    // numbers come with the server's answer.
    if (!(p.Flags & capture::kTcpAck)) other.forgetNext();
    return {};
  }

  if (!isReq && nextSequenceNumber_ != p.AckSeq) {
    // The response does not answer the last request (or no request was seen
    // since a reset): drop it and start over.
    if (b > 0 || c > 0) {
      log::Printf(
          "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d cntOtherPackets=%d",
          nextSequenceNumber_, p.AckSeq, e, own.size(), other.size());
    }
    flush(true, false);
    handler_->OnReset();
    processingResponse_ = false;
    nextSequenceNumber_ = 0;
    // Until a request comes, where this direction's data stands is not known.
    own.forgetNext();
    return {};
  }

  // Taken before the packet may be moved into the buffer.
  const uint32_t end = seqEnd(p);
  own.insertBorrowed(e, &p);
  if (!gap) {
    if (!own.nextKnown) own.startAt(p.Seq);
    own.nextSeq = end;
    if (e + 1 < own.size()) extendRun(own, e + 1);
  }
  // Only a segment that starts the buffer and continues the stream is offered
  // at once; a gap in front of it waits for the missing bytes.
  const bool offer = e == 0 && !gap;
  // Segments still waiting behind a gap after the offered run.
  const uint32_t behind = offer && own.size() > 1 ? own.size() - own.leadingRun() : 0;

  if (isReq) {
    PushResult r;
    if (!offer) {
      own.own(e, disposable);
      r.pending = true;
    } else {
      TcpReader reader(own);
      switch (handler_->OnRequest(p.Timestamp, &reader)) {
        case DecoderNeedMore:
          own.ownBorrowed(disposable);
          r.pending = true;
          break;
        case DecoderStop:
          own.clear();
          r.stop = true;
          break;
        default:
          if (behind == 0) {
            own.clear();
          } else {
            own.eraseFront(own.size() - behind);
            r.pending = true;
          }
          break;
      }
    }
    other.clear();
    processingResponse_ = false;
    if (nextSequenceNumber_ == 0 || seqBefore(nextSequenceNumber_, end)) nextSequenceNumber_ = end;
    return r;
  }

  if (offer) {
    TcpReader reader(own);
    if (handler_->OnResponse(p.Timestamp, &reader) == DecoderDone) {
      if (behind == 0) {
        request_.clear();
        response_.clear();
        processingResponse_ = true;
        return {};
      }
      own.eraseFront(own.size() - behind);
    }
  }
  own.ownBorrowed(disposable);
  other.clear();
  processingResponse_ = true;
  return {true, false};
}

void TcpConnection::flush(bool useLastTime, bool requestOnly) {
  const bool hadRequest = !request_.empty();
  if (hadRequest) {
    bool first = true;
    while (partialSend(false, true, first) != partialCleared) first = false;
  }
  request_.clear();
  if (!requestOnly) {
    if (!hadRequest && !response_.empty()) {
      bool last = useLastTime;
      while (partialSend(true, true, last) != partialCleared) last = false;
    }
    handler_->OnResponse(Time{}, nullptr);
  }
  response_.clear();
}

PartialResult TcpConnection::partialSend(bool response, bool force, bool useLastTime) {
  TcpStream& s = response ? response_ : request_;
  if (s.empty()) return partialCleared;
  if (!s.front().HasData()) {
    s.clear();
    return partialCleared;
  }
  if (s.nextKnown && seqAfter(s.front().Seq, s.nextSeq)) {
    // The bytes in front of the buffer have not come. They are given up under
    // the rule for data in front of a gap: when forced, or when enough waits
    // behind them. The decoder is told of the loss and offered the rest.
    if (!force && s.size() < kPacketsBehindGap) return partialFail;
    deliver(response, useLastTime ? s.front().Timestamp : Time{}, nullptr);
    processingResponse_ = response;
    skipGap(s);
    return partialSend(response, false, false) == partialCleared ? partialCleared : partialSent;
  }
  TcpReader reader(s);
  const uint32_t total = s.size();
  const uint32_t readable = std::max<uint32_t>(reader.PayloadStats().readablePackets, 1);
  const Time ts = useLastTime ? s.at(readable - 1).Timestamp : Time{};
  const DecoderResponse answer = deliver(response, ts, &reader);
  processingResponse_ = response;
  if (answer == DecoderDone) {
    // The decoder has finished with the run, as when it is offered a segment
    // at once: drop what is left of it, so that it is neither offered again
    // nor reported lost. Segments behind a gap stay for the next send.
    const uint32_t released = total - s.size();
    s.eraseFront(readable > released ? readable - released : 0);
    return s.empty() ? partialCleared : partialSent;
  }
  if (s.size() != total) return s.empty() ? partialCleared : partialSent;

  // The decoder released nothing: the data in front of the gap is of no use
  // to it. Give up on it when forced or when enough waits behind the gap.
  if (!force && total - readable < kPacketsBehindGap) return partialFail;
  s.eraseFront(readable);
  deliver(response, ts, nullptr);
  if (s.empty()) return partialCleared;
  skipGap(s);
  return partialSend(response, false, false) == partialCleared ? partialCleared : partialSent;
}

void TcpConnection::setAsyncMode() {
  syncStatus_.store(statusAsync, std::memory_order_release);
  owner_.asyncConnStarted();
  pktChan_ = std::make_unique<Channel<QueueItem>>(kAsyncQueueCapacity);
  std::thread([self = shared_from_this()] { self->runTask(); }).detach();
}

bool TcpConnection::enqueue(const TcpPacket& p) {
  QueueItem item;
  item.pkt = p;
  item.pkt.Save();
  // Queued copies count against the process-wide bound like buffered ones.
  const auto bytes = static_cast<int64_t>(item.pkt.Payload.size());
  if (bytes > 0) {
    queued_.fetch_add(bytes, std::memory_order_relaxed);
    AccountStreamMemory(bytes);
  }
  if (pktChan_->send(std::move(item))) return true;
  if (bytes > 0) {
    queued_.fetch_sub(bytes, std::memory_order_relaxed);
    AccountStreamMemory(-bytes);
  }
  return false;
}

void TcpConnection::unqueued(const QueueItem& item) {
  const auto bytes = static_cast<int64_t>(item.pkt.Payload.size());
  if (bytes == 0) return;
  queued_.fetch_sub(bytes, std::memory_order_relaxed);
  AccountStreamMemory(-bytes);
}

bool TcpConnection::markIgnored() {
  uint32_t expected = statusSync;
  bool changed = syncStatus_.compare_exchange_strong(expected, statusIgnored);
  if (!changed) {
    expected = statusAsync;
    changed = syncStatus_.compare_exchange_strong(expected, statusAsyncIgnored);
    // The connection task may learn of the stop only after the capture
    // thread has begun closing the connection; the decoder still stopped,
    // so the event is reported all the same.
    if (!changed && expected == statusClosing) changed = true;
  }
  if (changed) {
    request_.clear();
    response_.clear();
    owner_.sendEvent(ConnEncrypted);
  }
  return changed;
}

void TcpConnection::runTask() {
  bool ignored = false;
  bool panicked = false;
  Duration wait{0};
  bool sameDirection = false;
  bool pendingResponse = false;
  const auto ignore = [&] {
    markIgnored();
    ignored = true;
  };
  try {
    for (;;) {
      QueueItem item;
      if (wait.nanoseconds() == 0) {
        auto got = pktChan_->recv();
        if (!got) break;
        unqueued(*got);
        if (got->end) break;
        if (ignored) continue;
        const bool response = !got->pkt.IsRequest;
        const PushResult r = pushPacket(got->pkt, true);
        if (r.stop) {
          ignore();
        } else if (r.pending) {
          wait = waits_.base;
          sameDirection = false;
          pendingResponse = response;
        }
        continue;
      }
      const RecvStatus st =
          waits_.clock == nullptr
              ? pktChan_->recvFor(item, wait)
              : waits_.clock->waitFor(wait, [&](Duration d) { return pktChan_->recvFor(item, d); });
      if (st == RecvStatus::Ok) unqueued(item);
      dropIfRequested();
      if (st == RecvStatus::Timeout) {
        if (!sameDirection && wait <= waits_.forceAfter) {
          wait = wait * 2;
        } else {
          switch (partialSend(pendingResponse, wait > waits_.forceAfter, true)) {
            case partialSent:
              wait = waits_.base;
              break;
            case partialCleared:
              wait = Duration{0};
              break;
            default:
              wait = wait * 2;
              break;
          }
        }
        sameDirection = false;
        continue;
      }
      if (st == RecvStatus::Closed || item.end) break;
      if (ignored) continue;
      const bool response = !item.pkt.IsRequest;
      const PushResult r = pushPacket(item.pkt, true);
      if (r.stop) {
        ignore();
        wait = Duration{0};
      } else if (r.pending) {
        sameDirection = response == pendingResponse;
        if (!sameDirection) wait = waits_.base;
        pendingResponse = response;
      } else {
        wait = Duration{0};
        pendingResponse = response;
        sameDirection = false;
      }
    }
  } catch (...) {
    panicked = true;
    log::Warnln("Recovered from panic:", owner_.deviceName(), panicText(std::current_exception()));
  }
  finishTask(ignored || panicked);
}

void TcpConnection::finishTask(bool skipFlush) {
  owner_.forgetConnection(*this);
  try {
    if (!skipFlush) {
      tellServerGone();
      flush(true, false);
    }
    handler_->OnClear();
  } catch (...) {
    log::Warnln("Recovered from panic:", owner_.deviceName(), panicText(std::current_exception()));
  }
  processingResponse_ = false;
  pktChan_->close();
  handler_.reset();
  request_.clear();
  response_.clear();
  // Whatever is still queued is dropped; its payloads are owned copies.
  while (auto item = pktChan_->tryRecv()) unqueued(*item);
  syncStatus_.store(statusClosed, std::memory_order_release);
  owner_.asyncConnEnded();
}

void TcpConnection::close() {
  uint32_t s = syncStatus_.load(std::memory_order_acquire);
  for (;;) {
    if (s == statusSync || s == statusIgnored) {
      if (s == statusSync) {
        try {
          tellServerGone();
          flush(false, false);
          handler_->OnClear();
        } catch (...) {
          log::Warnln("Recovered from panic:", owner_.deviceName(), panicText(std::current_exception()));
        }
        processingResponse_ = false;
      }
      abandon();
      return;
    }
    if (s == statusAsync || s == statusAsyncIgnored) {
      if (!syncStatus_.compare_exchange_weak(s, statusClosing)) continue;
      QueueItem end;
      end.end = true;
      (void)pktChan_->send(std::move(end));
      return;
    }
    return;
  }
}

void TcpConnection::abandon() {
  handler_.reset();
  request_.clear();
  response_.clear();
  syncStatus_.store(statusClosed, std::memory_order_release);
}

}  // namespace bf::tcp
