/*
 * Turns the text of a binding option into endpoint strings in one normal form, so that equal
 * endpoints compare equal as text. ParseBindings strips the optional namespace, splits the list at
 * commas and passes each entry to GetBindStr, or to GetOrResolveBindStr when names may be looked
 * up. The latter tries the literal forms first and asks the system resolver only when they fail,
 * which can block. One bad entry rejects the whole list.
 */
#include "tcp/bindings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "capture/pcap.h"
#include "common/host_port.h"

namespace bf::tcp {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int> parsePort(std::string_view s) {
  // Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
  // check. Port 0 and leading zeros are accepted.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    port = port * 10 + (ch - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

std::optional<capture::IpAddress> parseV4(std::string_view s) {
  capture::IpAddress ip;
  const std::string text(s);
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  ip.size = 4;
  return ip;
}

std::optional<capture::IpAddress> parseV6(std::string_view s) {
  capture::IpAddress ip;
  const std::string text(s);
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  ip.size = 16;
  return ip;
}

// The normal form of an address and port: dotted when the address has an
// IPv4 form (IPv4, or IPv4-mapped IPv6), bracketed IPv6 otherwise.
std::string normal(const capture::IpAddress& ip, int port) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size == 16 && std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    capture::IpAddress v4;
    v4.size = 4;
    std::memcpy(v4.bytes.data(), ip.bytes.data() + 12, 4);
    return v4.toString() + ":" + std::to_string(port);
  }
  if (ip.size == 4) return ip.toString() + ":" + std::to_string(port);
  return "[" + ip.toString() + "]:" + std::to_string(port);
}

}  // namespace

std::optional<std::string> GetBindStr(std::string_view text) {
  const auto hp = SplitHostPort(text);
  if (!hp) return std::nullopt;
  const auto port = parsePort(hp->port);
  if (!port) return std::nullopt;
  const std::string_view host = hp->host;
  if (host == "0") return "[::]:" + std::to_string(*port);
  if (host.size() > 6) {
    if (auto ip = parseV4(host)) return normal(*ip, *port);
  }
  if (hp->bracketed()) {
    if (auto ip = parseV6(hp->bareHost())) return normal(*ip, *port);
    // A bracketed host must be IPv6; it does not fall through to the unbracketed form.
    return std::nullopt;
  }
  if (auto ip = parseV6(host)) return normal(*ip, *port);
  return std::nullopt;
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  if (auto b = GetBindStr(text)) return {*b};
  const auto hp = SplitHostPort(text);
  if (!hp || hp->host.empty()) return {};
  const auto port = parsePort(hp->port);
  if (!port) return {};
  const std::string_view host = hp->bareHost();
  // List and namespace punctuation or stray brackets mean a malformed entry, which is refused here
  // instead of being sent to the resolver.
  if (host.empty() || host.find_first_of(" ,@![]") != std::string_view::npos) return {};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string hostText(host);
  if (getaddrinfo(hostText.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    capture::IpAddress ip;
    if (ai->ai_family == AF_INET) {
      ip.size = 4;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      ip.size = 16;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    std::string b = normal(ip, *port);
    // Duplicates are dropped by their normal form, and the resolver's order is kept.
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
  }
  // The addresses were copied out above, so nothing points into the list any more.
  freeaddrinfo(res);
  return out;
}

std::string Bindings::GetBinds() const {
  std::string out;
  for (size_t i = 0; i < bind.size(); ++i) {
    if (i > 0) out += ',';
    out += bind[i];
  }
  return out;
}

std::string Bindings::String() const {
  if (!Namespace.empty()) return Namespace + "@(" + GetBinds() + ")";
  return GetBinds();
}

bool Bindings::RequiresIPv6() const {
  // Relies on the normal form, where only addresses without an IPv4 form are bracketed.
  return std::any_of(bind.begin(), bind.end(), [](const std::string& b) { return !b.empty() && b[0] == '['; });
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  Bindings out;
  std::string_view binds = text;
  if (text.find('@') != std::string_view::npos) {
    const auto at = text.find("@(");
    // An '@' anywhere demands exactly one "@(", so a second namespace group is refused.
    if (at == std::string_view::npos || text.find("@(", at + 2) != std::string_view::npos) return std::nullopt;
    const std::string_view ns = text.substr(0, at);
    const std::string_view rest = text.substr(at + 2);
    // At least one character must stand before the closing parenthesis: "ns@()" fails.
    if (ns.empty() || rest.size() < 2 || rest.back() != ')') return std::nullopt;
    out.Namespace = std::string(ns);
    binds = rest.substr(0, rest.size() - 1);
  }
  size_t start = 0;
  // The <= gives an empty text or a trailing comma one last empty entry, which has no port and so
  // fails the parse.
  while (start <= binds.size()) {
    auto comma = binds.find(',', start);
    if (comma == std::string_view::npos) comma = binds.size();
    const std::string_view entry = trim(binds.substr(start, comma - start));
    if (resolve) {
      auto found = GetOrResolveBindStr(entry);
      if (found.empty()) return std::nullopt;
      for (auto& b : found) out.bind.push_back(std::move(b));
    } else {
      auto b = GetBindStr(entry);
      if (!b) return std::nullopt;
      out.bind.push_back(std::move(*b));
    }
    start = comma + 1;
  }
  if (out.bind.empty()) return std::nullopt;
  // The resolver may change its order between calls; sorting makes the results comparable. Without
  // resolve, the order of the text is kept.
  if (resolve) std::sort(out.bind.begin(), out.bind.end());
  return out;
}

}  // namespace bf::tcp
