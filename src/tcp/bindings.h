#pragma once

// Bind strings: their normal form, name resolution, and the parsing of a binding list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf::tcp {

/// The normal form of a bind string ("10.0.0.5:5432", "[fe80::1]:5432"), or
/// nothing when the text is not an address-and-port in one of the accepted
/// forms: dotted IPv4 and port, bracketed IPv6 and port, "0:port" (any
/// address, "[::]:port") or unbracketed IPv6 whose last colon separates the
/// port. An address with an IPv4 form is written dotted.
std::optional<std::string> GetBindStr(std::string_view text);

/// Like `GetBindStr`, but a "host:port" text is resolved with the system
/// resolver and gives one normal-form bind string per address found. Empty
/// when the text is neither.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

/// The parsed binding option: an optional namespace and the normal-form bind
/// strings.
struct Bindings {
  std::string Namespace;
  std::vector<std::string> bind;

  /// The bind strings joined with ",".
  std::string GetBinds() const;
  /// namespace + "@(" + binds + ")" with a namespace, else the joined binds.
  std::string String() const;
  /// True when any bind string is an IPv6 endpoint.
  bool RequiresIPv6() const;
};

/// Parses "bind,bind,..." or "namespace@(bind,bind,...)". With `resolve`,
/// host names are looked up and the result is sorted. Nothing when any entry
/// is invalid or no bind results.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

}  // namespace bf::tcp
