// The decoder's side of TLS: the server's 'S' answer or a client that opens
// with a ClientHello turns the connection to TLS; with a key log its records
// are followed and their plaintext decoded as the clear-text streams are.

#include "pgsql/debug.h"
#include "pgsql/decoder.h"

namespace bf::pgsql {

using tcp::DecoderDone;
using tcp::DecoderResponse;
using tcp::DecoderStop;

DecoderResponse PostgreSQLConnectionState::TlsPlaintext::plaintextData(bool fromClient, Time ts,
                                                                        tcp::TcpReader* reader) {
  return fromClient ? self.decodeRequest(ts, reader) : self.decodeResponse(ts, reader);
}

void PostgreSQLConnectionState::TlsPlaintext::plaintextTurn() {
  self.resetConnection();
}

PostgreSQLConnectionState::TlsStart PostgreSQLConnectionState::tlsRecordAt(tcp::TcpReader& reader) {
  const std::uint8_t* p = nullptr;
  const std::uint32_t n = reader.Contiguous(&p);
  // A record of TLS 1.0 to 1.3: no frontend message has these type bytes.
  if (n < 6 || p[0] < 0x14 || p[0] > 0x17 || p[1] != 0x03 || p[2] > 0x04) return TlsStart::None;
  return p[0] == 0x16 && p[5] == 0x01 ? TlsStart::ClientHello : TlsStart::Record;
}

DecoderResponse PostgreSQLConnectionState::startTls() {
  ssl_ = SSL_ON;
  startingOffset_.Reset();
  if (!keyLog_) {
    state_ = ST_ENCRYPTED;
    return DecoderStop;
  }
  state_ = origin_.empty() ? ST_INIT : ST_RESET;
  tls_ = std::make_unique<tls::TlsTunnel>(keyLog_, tlsPlaintext_);
  return DecoderDone;
}

DecoderResponse PostgreSQLConnectionState::tlsData(bool fromClient, Time ts, tcp::TcpReader* reader) {
  if (!reader) {
    // Data given up, or the end of an exchange: as on the clear-text path.
    tls_->dropUnread();
    return fromClient ? decodeRequest(ts, nullptr) : decodeResponse(ts, nullptr);
  }
  tls_->feed(fromClient, *reader);
  if (!tls_->ended()) return DecoderDone;
  // No secrets, a suite it cannot open, or a record that failed
  // authentication: nothing more of it is decoded.
  PG_DEBUG("TLS not decrypted: %s", tls_->session().endReason());
  tls_.reset();
  pending_.clear();
  onExtendedProtocol_ = false;
  ssl_ = SSL_ON;
  state_ = ST_ENCRYPTED;
  startingOffset_.Reset();
  // The sniffer gives a connection up on a request's answer only.
  return fromClient ? DecoderStop : DecoderDone;
}

}  // namespace bf::pgsql
