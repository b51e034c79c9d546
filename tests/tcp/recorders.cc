/*
 * Copies the bytes offered to a decoder into a record that tests compare with what was sent. One
 * recorder drains whatever is there; the other cuts the stream into messages and, when one is
 * incomplete, rewinds, saves its place and asks for more. Places are kept per direction, since
 * requests and responses advance independently.
 */
#include "tcp/recorders.h"

#include "tcp/reader.h"

namespace bf::tcp::testing {

DecoderResponse GreedyRecorder::take(TcpReader* r, std::string& out, bool request) {
  if (r == nullptr) return DecoderDone;
  if (request && rec_.client.empty()) rec_.client = r->GetOrigin();
  const uint32_t n = r->RemainingBytes();
  const size_t at = out.size();
  out.resize(at + n);
  (void)r->Read(out.data() + at, n);
  return DecoderDone;
}

namespace {
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
}  // namespace

// A false return may leave the reader past the header, so the caller has to rewind. The start-up
// and SSL flags change only after a complete read, which makes a retry safe to repeat.
bool FramingRecorder::readMessage(TcpReader* r, bool request, std::string& msg) {
  if (!request && sslAnswerPending_) {
    auto b = r->ReadByte();
    if (!b) return false;
    msg.assign(1, static_cast<char>(*b));
    sslAnswerPending_ = false;
    return true;
  }
  const size_t hdr = (request && startup_) ? 4 : 5;
  uint8_t h[5];
  if (!r->Read(h, hdr).ok()) return false;
  const uint32_t len = be32(h + hdr - 4);
  // The length counts its own four bytes; a smaller value would wrap len - 4. A 'Q' message with
  // length 13 has 9 body bytes and 14 in total.
  if (len < 4) return false;
  msg.assign(reinterpret_cast<char*>(h), hdr);
  msg.resize(hdr + len - 4);
  if (!r->Read(msg.data() + hdr, len - 4).ok()) return false;
  if (request && startup_ && len >= 8) {
    const uint32_t code = be32(reinterpret_cast<const uint8_t*>(msg.data()) + 4);
    if (code == 80877103 || code == 80877104) {
      sslAnswerPending_ = true;  // SSL or GSS encryption request
    } else if (code != 80877102) {
      startup_ = false;  // a start-up packet (not a cancel request)
    }
  }
  return true;
}

DecoderResponse FramingRecorder::take(TcpReader* r, bool request) {
  Offset& saved = request ? savedReq_ : savedResp_;
  if (r == nullptr) {
    saved.Reset();
    return DecoderDone;
  }
  if (request && rec_.client.empty()) rec_.client = r->GetOrigin();
  r->Load(saved);
  std::string& out = request ? rec_.request : rec_.response;
  while (r->RemainingBytes() > 0) {
    const Offset start = r->position();
    std::string msg;
    if (!readMessage(r, request, msg)) {
      r->Load(start);
      saved = r->TrimAndSave();
      return DecoderNeedMore;
    }
    out += msg;
  }
  saved.Reset();
  return DecoderDone;
}

}  // namespace bf::tcp::testing
