// Start-up, authentication and session messages.

#include <charconv>

#include "common/format.h"
#include "pgsql/debug.h"
#include "pgsql/decoder.h"

namespace bf::pgsql {

namespace {

// Leading decimal digits of `s` as a number; false when there are none.
bool leadingNumber(std::string_view s, long& out) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + n, out);
  return ec == std::errc();
}

std::string_view authMethodName(std::string_view payload, std::uint32_t code, std::string_view previous) {
  if (payload.size() == 4) {
    switch (code) {
      case 2:
        return "KERBEROS_V5";
      case 3:
        return "PLAIN";
      case 6:
        return "SCM";
      case 7:
        return "GSSAPI";
      case 9:
        return "SSPI";
      default:
        return "?";
    }
  }
  if (code == 8) return previous == "GSSAPI" ? "GSSAPI" : "SSPI";
  if (payload.size() == 8 && code == 5) return "MD5";
  if (payload.size() == 6 && code == 4) return "CRYPT";
  return "?";
}

}  // namespace

void PostgreSQLConnectionState::request_MagicStuff(std::string_view payload) {
  const std::uint32_t code = be32(payload.data());
  // Every minor version of protocol 3 starts the same way (3.2 is what newer
  // clients ask for); a server that speaks an older minor version answers
  // with NegotiateProtocolVersion and goes on.
  if ((code >> 16) == (kStartupProtocol3 >> 16)) {
    const std::size_t n = payload.size();
    if (n < 12 || payload[4] == 0 || payload[n - 1] != 0 || payload[n - 2] != 0) {
      setCorrupted(payload, "StartupMessage invalid params: len or terminators", "request_MagicStuff");
      return;
    }
    // Split "name\0value\0...name\0value" (the last two terminators excluded).
    const std::string_view body = payload.substr(4, n - 4 - 2);
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (true) {
      const std::size_t z = body.find('\0', pos);
      if (z == std::string_view::npos) {
        pieces.push_back(body.substr(pos));
        break;
      }
      pieces.push_back(body.substr(pos, z - pos));
      pos = z + 1;
    }
    if (pieces.size() % 2 != 0) {
      setCorrupted(payload, "StartupMessage invalid params: odd", "request_MagicStuff");
      return;
    }
    PendingStartupMessage su;
    for (std::size_t i = 0; i < pieces.size(); i += 2) {
      if (pieces[i] == "user")
        su.user = pieces[i + 1];
      else if (pieces[i] == "database")
        su.database = pieces[i + 1];
      else if (pieces[i] == "application_name")
        su.applicationName = pieces[i + 1];
    }
    if (su.user.empty()) {
      setCorrupted(payload, "REQ StartupMessage invalid params: no user", "request_MagicStuff");
      return;
    }
    if (su.database.empty()) su.database = su.user;
    protocolMinor_ = static_cast<std::uint16_t>(code & 0xFFFF);
    if (protocolMinor_ == 0)
      PG_DEBUG("REQ AUTH REQUEST user=%s db=%s", su.user, su.database);
    else
      PG_DEBUG("REQ AUTH REQUEST user=%s db=%s protocol=3.%d", su.user, su.database, static_cast<int>(protocolMinor_));
    pending_.clear();
    onExtendedProtocol_ = false;
    emplacePending(FMSG_MagicStuff, &PostgreSQLConnectionState::startup_ErrorCallback, nullptr).params = std::move(su);
    return;
  }
  if (code == kSSLRequestCode) {
    ssl_ = SSL_REQUESTED;
    PG_DEBUG("REQ AUTH REQUEST SSL");
    return;
  }
  if (code == kGSSENCRequestCode) {
    // Answered by one byte like SSLRequest: 'G' (encrypted from then on) or 'N'.
    ssl_ = GSS_REQUESTED;
    PG_DEBUG("REQ AUTH REQUEST GSS");
    return;
  }
  if (code == kCancelRequestCode) {
    // The code, the process id and the key: 4 bytes in protocol 3.0, up to 256 in 3.2.
    if (payload.size() < 12 || payload.size() > 8 + static_cast<std::size_t>(kMaxCancelKeyLen)) {
      setCorrupted(payload, "CancelRequest invalid len", "request_MagicStuff");
      return;
    }
    // The secret key (from byte 8 on) is neither logged nor kept.
    PG_DEBUG("REQ CANCEL REQUEST for PID=%d", static_cast<int>(be32(payload.data() + 4)));
    return;
  }
  PG_DEBUG("REQ MAGIC %d %X", static_cast<int>(code), std::string(payload));
}

void PostgreSQLConnectionState::request_PasswordMessage(std::string_view payload) {
  // Never log, keep or decode the content: only say what kind of data it was.
  const bool text = !payload.empty() && payload.back() == '\0' && payload.find('\0') == payload.size() - 1;
  if (text)
    PG_DEBUG("REQ PSWD pswd=(text)");
  else
    PG_DEBUG("REQ PSWD pswd=(binary)");
}

void PostgreSQLConnectionState::request_Terminate(std::string_view) {
  PG_DEBUG("Client asked to terminate connection");
  tx_.observe(onRequestFinishTs_);
  state_ = ST_TERMINATED;
}

void PostgreSQLConnectionState::response_AuthenticationRequest(std::string_view payload) {
  PendingStartupMessage su{"unknown_user", "unknown_database", "", ""};
  if (!pending_.empty() && pending_.front().command == FMSG_MagicStuff) {
    if (auto* p = std::get_if<PendingStartupMessage>(&pending_.front().params)) su = *p;
  }
  const std::uint32_t code = be32(payload.data());
  if (payload.size() == 4 && code == 0) {
    user_ = su.user;
    database_ = su.database;
    applicationName_ = su.applicationName;
    ++identityVersion_;
    pending_.clear();
    onExtendedProtocol_ = false;
    ssl_ = SSL_OFF;
    PG_DEBUG("RSP AUTH[%s] REQUEST OK user=%s db=%s", su.authMethod, user_, database_);
    return;
  }
  su.authMethod = std::string(authMethodName(payload, code, su.authMethod));
  // Only the method code is logged: SASL data and salts stay out of the log.
  PG_DEBUG("RSP AUTH[%s] REQ %v", su.authMethod, code);
  pending_.clear();
  onExtendedProtocol_ = false;
  emplacePending(FMSG_MagicStuff, &PostgreSQLConnectionState::startup_ErrorCallback, nullptr).params = std::move(su);
}

bool PostgreSQLConnectionState::startup_ErrorCallback(std::string_view, std::string_view, std::string_view) {
  weCannotBeInExtProtocol_discard();
  if (!pending_.empty() && pending_.front().command == FMSG_MagicStuff) {
    if (auto* su = std::get_if<PendingStartupMessage>(&pending_.front().params))
      PG_DEBUG("StartupMessage error callback: [user=%s db=%s] rejected by server", su->user, su->database);
    return false;
  }
  lostSync("FMSG_MagicStuff", "startup_ErrorCallback");
  return false;
}

void PostgreSQLConnectionState::response_ParameterStatus(std::string_view payload) {
  std::size_t pos = 0;
  std::string_view name, value;
  if (!readCString(payload, pos, name) || !readCString(payload, pos, value)) {
    setCorrupted(payload, "unexpected EOM", "response_ParameterStatus");
    return;
  }
  if (name != "server_version") {
    PG_DEBUG("ParameterStatus %s=%s", name, value);
    return;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = value.find('.', start);
    parts.push_back(value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 2 || parts.size() == 3) {
    long major = 0;
    const auto [p, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), major);
    const bool majorOk = ec == std::errc() && p == parts[0].data() + parts[0].size();
    if (majorOk && major > 5 && major <= 99) {
      serverVersion_ = static_cast<std::uint32_t>(major * 1000);
      long minor = 0;
      if (leadingNumber(parts[1], minor) && minor >= 0 && minor <= 9) {
        serverVersion_ += static_cast<std::uint32_t>(minor * 100);
        long patch = 0;
        if (parts.size() == 3 && leadingNumber(parts[2], patch) && patch >= 0 && patch <= 99)
          serverVersion_ += static_cast<std::uint32_t>(patch);
      }
    }
    PG_DEBUG("ParameterStatus %s=%s => serverVersion=%d", name, value, static_cast<int>(serverVersion_));
  }
}

void PostgreSQLConnectionState::response_BackendKeyData(std::string_view payload) {
  // The secret key (from byte 4 on, whatever its length) is neither logged nor kept.
  connectionId_ = be32(payload.data());
  PG_DEBUG("BackendKeyData PID=%d", static_cast<int>(connectionId_));
}

void PostgreSQLConnectionState::response_NegotiateProtocolVersion(std::string_view payload) {
  // The version the server will speak (servers send it whole, 0x30000 for 3.0;
  // the minor version alone is read the same way), then the protocol options
  // ("_pq_." start-up parameters) it did not recognise. Only logged: the
  // session goes on as before.
  const std::uint32_t version = be32(payload.data());
  const std::uint32_t count = be32(payload.data() + 4);
  std::size_t pos = 8;
  // Each name takes at least its terminator, so a count beyond the bytes left
  // is a broken message; nothing is sized from it.
  if (count > payload.size() - pos) {
    setCorrupted(payload, "NegotiateProtocolVersion invalid options", "response_NegotiateProtocolVersion");
    return;
  }
  std::string options;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view name;
    if (!readCString(payload, pos, name)) {
      setCorrupted(payload, "NegotiateProtocolVersion invalid options", "response_NegotiateProtocolVersion");
      return;
    }
    if (log::detail::enabled(log::DEBUG)) {
      if (i) options.push_back(' ');
      options.append(name);
    }
  }
  PG_DEBUG("RSP NegotiateProtocolVersion server offers protocol=3.%d unrecognised options=[%s]",
           static_cast<int>(version & 0xFFFF), options);
}

}  // namespace bf::pgsql
