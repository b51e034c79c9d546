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
  if (code == kStartupProtocol3) {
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
    PG_DEBUG("REQ AUTH REQUEST user=%s db=%s", su.user, su.database);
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
  if (code == kCancelRequestCode) {
    if (payload.size() != 12) {
      setCorrupted(payload, "CancelRequest invalid len", "request_MagicStuff");
      return;
    }
    // The secret key (bytes 8..11) is neither logged nor kept.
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
  // The secret key (bytes 4..7) is neither logged nor kept.
  connectionId_ = be32(payload.data());
  PG_DEBUG("BackendKeyData PID=%d", static_cast<int>(connectionId_));
}

}  // namespace bf::pgsql
