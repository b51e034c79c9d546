#pragma once

// The one parser of "host:port" texts (bindings, aggregator addresses,
// interface bindings): where the host ends and the port begins.

#include <optional>
#include <string_view>

namespace bf {

/// A "host:port" text cut at its last colon. Each caller checks the pieces
/// by its own rules (whether a bare IPv6 address may stand without brackets,
/// which ports are valid).
struct HostPort {
  /// The host as written, brackets included ("[::1]", "db", "::1").
  std::string_view host;
  /// Everything after the last colon (possibly empty).
  std::string_view port;

  /// The host is written in brackets ("[...]").
  bool bracketed() const { return host.size() >= 2 && host.front() == '[' && host.back() == ']'; }
  /// The host without its brackets.
  std::string_view bareHost() const { return bracketed() ? host.substr(1, host.size() - 2) : host; }
};

/// Cuts `text` at its last colon; nullopt when it has none.
std::optional<HostPort> SplitHostPort(std::string_view text);

}  // namespace bf
