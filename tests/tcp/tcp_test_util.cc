#include "tcp/tcp_test_util.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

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
  p.Missing = s.missing;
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
    // Missing bytes (gaps of known length) show as "<gap N>".
    const Offset start = reader->position();
    while (reader->RemainingBytes() > 0) {
      if (const uint32_t gap = reader->GapAhead()) {
        text += "<gap " + std::to_string(gap) + ">";
        (void)reader->SkipAcross(gap);
        continue;
      }
      auto b = reader->ReadByte();
      if (!b) break;
      text += static_cast<char>(*b);
    }
    reader->Load(start);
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

#include <unistd.h>

#include <atomic>

#include <pcap/pcap.h>

namespace bf::tcp::testing {

void writeCapture(const std::string& path, const std::vector<Frame>& frames) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    pcap_close(dead);
    throw std::runtime_error("cannot write " + path);
  }
  for (const auto& f : frames) {
    const Seg& s = f.seg;
    // Ethernet, IP and TCP headers without options, then payload. Zero filling leaves MAC
    // addresses and checksums at zero.
    std::vector<uint8_t> b(14 + 20 + 20 + s.payload.size(), 0);
    b[12] = 0x08;
    uint8_t* ip = b.data() + 14;
    // Network byte order: a 5-byte payload gives 45, stored as 0 and 45.
    const uint16_t total = static_cast<uint16_t>(40 + s.payload.size());
    ip[0] = 0x45;
    ip[2] = total >> 8;
    ip[3] = total & 0xff;
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t client[4] = {10, 0, 0, 1};
    const uint8_t server[4] = {10, 0, 0, f.serverLastOctet};
    std::memcpy(ip + 12, s.req ? client : server, 4);
    std::memcpy(ip + 16, s.req ? server : client, 4);
    uint8_t* tcp = ip + 20;
    const uint16_t sport = s.req ? f.clientPort : 5432;
    const uint16_t dport = s.req ? 5432 : f.clientPort;
    tcp[0] = sport >> 8;
    tcp[1] = sport & 0xff;
    tcp[2] = dport >> 8;
    tcp[3] = dport & 0xff;
    for (int i = 0; i < 4; ++i) {
      tcp[4 + i] = static_cast<uint8_t>(s.seq >> (24 - 8 * i));
      tcp[8 + i] = static_cast<uint8_t>(s.ack >> (24 - 8 * i));
    }
    // The header length, five 32-bit words, belongs in the upper four bits.
    tcp[12] = 5 << 4;
    tcp[13] = static_cast<uint8_t>(s.flags & 0xff);
    tcp[14] = 0xff;
    std::memcpy(tcp + 20, s.payload.data(), s.payload.size());
    pcap_pkthdr hdr{};
    hdr.ts.tv_sec = s.sec;
    hdr.caplen = hdr.len = static_cast<bpf_u_int32>(b.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &hdr, b.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

std::string tempPath(const std::string& suffix) {
  static std::atomic<int> counter{0};
  // The process id separates parallel test processes and the counter separates calls. The file
  // itself is not created.
  return "/tmp/bf_tcp_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + suffix;
}

}  // namespace bf::tcp::testing
