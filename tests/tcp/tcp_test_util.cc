#include "tcp/tcp_test_util.h"

#include <openssl/evp.h>

#include <cstdio>

namespace bf::tcp::testing {

TcpPacket makePacket(const Seg& s, uint16_t clientPort) {
  TcpPacket p;
  const uint32_t client = 10 | (0 << 8) | (0 << 16) | (1u << 24);
  const uint32_t server = 10 | (0 << 8) | (0 << 16) | (5u << 24);
  p.SrcAddr0 = s.req ? client : server;
  p.DstAddr0 = s.req ? server : client;
  p.Source = s.req ? clientPort : 5432;
  p.Dest = s.req ? 5432 : clientPort;
  p.Seq = s.seq;
  p.AckSeq = s.ack;
  p.Flags = s.flags;
  p.HeaderLen = 40;
  p.IsRequest = s.req;
  p.IsIPv4 = true;
  p.Timestamp = Time::fromUnix(s.sec);
  p.Payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.payload.data()), s.payload.size());
  p.Save();
  return p;
}

void fill(TcpStream& stream, const std::vector<Seg>& segs) {
  for (const auto& s : segs) stream.appendOwned(new TcpPacket(makePacket(s)));
}

DecoderResponse RecordingHandler::record(const char* name, bool request, Time ts, TcpReader* reader) {
  std::string text = std::string(name) + "(" + std::to_string(ts.isZero() ? 0 : ts.unix()) + ",";
  if (reader == nullptr) {
    text += "nil";
  } else {
    const Offset start = reader->position();
    std::string bytes(reader->RemainingBytes(), '\0');
    (void)reader->Read(bytes.data(), bytes.size());
    reader->Load(start);
    text += bytes;
  }
  calls_->push_back(text + ")");
  if (rule_) return rule_(request, reader);
  return DecoderDone;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

}  // namespace bf::tcp::testing
