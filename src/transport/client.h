#pragma once

// The aggregator clients: UDP datagrams, a Unix-domain stream socket, and an
// in-memory client for tests.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace bf::transport {

/// Outcome of one client write: bytes written and the error, if any.
struct WriteResult {
  std::size_t written = 0;
  Status status;
};

/// A transport to the aggregator.
class Client {
public:
  virtual ~Client() = default;
  /// Releases the socket.
  virtual Status Close() = 0;
  /// True when each write is one datagram.
  virtual bool IsPacketOriented() const = 0;
  /// Forgets the connection so that the next write reconnects.
  virtual void Reset() = 0;
  virtual WriteResult Write(std::span<const std::uint8_t> bytes) = 0;
};
using ClientPtr = std::unique_ptr<Client>;

/// The address that selects the in-memory test client.
inline constexpr std::string_view kDummyClientAddress = "STA_test_dummy";

/// Makes a client. Network "auto" picks "unix" for an address beginning with
/// "/" and "udp" otherwise; "udp", "udp4" and "udp6" take "host:port"; "unix"
/// takes a socket path. Any other network name is a programming error (panic).
Result<ClientPtr> NewClient(std::string_view network, std::string_view address);
/// A UDP socket on an ephemeral local port, sending each write as one datagram.
Result<ClientPtr> UDPClient(std::string_view network, std::string_view address);
/// A Unix-domain stream client that connects on its first write and again
/// after a failed write or a Reset.
Result<ClientPtr> UnixClient(std::string_view path);
/// Everything the in-memory client received since the last NewClient for it.
std::string DummyClientBufferForTest();

}  // namespace bf::transport
