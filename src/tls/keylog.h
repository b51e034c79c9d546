#pragma once

// KeyLog: the session secrets of an NSS key log file, read as the file grows, each
// handed to the one connection whose client random it names.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace bf::tls {

using ClientRandom = std::array<std::uint8_t, 32>;

/// What a key log holds for one session. The secrets are wiped when the
/// record is destroyed.
struct SessionSecrets {
  SessionSecrets() = default;
  SessionSecrets(const SessionSecrets&) = delete;
  SessionSecrets& operator=(const SessionSecrets&) = delete;
  SessionSecrets(SessionSecrets&&) noexcept = default;
  SessionSecrets& operator=(SessionSecrets&&) noexcept = default;
  ~SessionSecrets() { wipe(); }
  void wipe();

  /// TLS 1.2: the master secret (CLIENT_RANDOM).
  std::vector<std::uint8_t> master;
  /// TLS 1.3: the handshake traffic secrets, when logged, and the first
  /// application traffic secrets.
  std::vector<std::uint8_t> clientHandshake;
  std::vector<std::uint8_t> serverHandshake;
  std::vector<std::uint8_t> clientTraffic0;
  std::vector<std::uint8_t> serverTraffic0;
};

/// The secrets of an NSS key log ("LABEL <client random> <secret>", in hex).
/// Thread-safe: connections decoded on different tasks look up at once.
///
/// A followed file is read again from where it was left whenever a lookup
/// finds nothing and the file changed: clients append a session's lines
/// about when its handshake ends. A file that shrinks or is replaced is read
/// from its start. Lines that do not parse are counted and skipped; labels
/// this layer does not use are skipped without counting.
///
/// The secrets are never written to a log line or an error text. Each one is
/// taken out by the connection it belongs to; unclaimed sessions are dropped
/// oldest first above kMaxSessions.
class KeyLog {
public:
  static constexpr std::size_t kMaxSessions = 16384;
  static constexpr std::size_t kMaxLine = 1024;

  /// Opens and reads the file. `follow`: keep reading it as it grows (live
  /// capture); otherwise what it holds now is all there will be.
  static Result<std::shared_ptr<KeyLog>> Open(const std::string& path, bool follow);
  /// A key log of the given text, not followed (tests).
  static std::shared_ptr<KeyLog> FromText(std::string_view text);
  /// A key store with no file, filled by add() from another source of
  /// secrets (probes on the server's TLS library); misses wait for it.
  static std::shared_ptr<KeyLog> Fed();

  KeyLog(const KeyLog&) = delete;
  KeyLog& operator=(const KeyLog&) = delete;
  ~KeyLog();

  /// The secrets of the session, taken out of the log, once it has what the
  /// version needs (TLS 1.3: both application traffic secrets; TLS 1.2: the
  /// master secret); nothing while it does not.
  std::optional<SessionSecrets> take(const ClientRandom& random, bool tls13);
  /// Whether a miss may still be mended by lines still to come.
  bool follows() const { return follow_; }
  /// Adds one secret as a key log line would (`label` as in the NSS format,
  /// the raw secret). Labels this layer does not use are skipped; a wrong
  /// length is counted as a line that did not parse.
  void add(std::string_view label, const ClientRandom& random, std::span<const std::uint8_t> secret);

  /// Lines that did not parse, since the start.
  std::uint64_t badLines() const;
  /// Sessions held now.
  std::size_t sessions() const;

private:
  explicit KeyLog(bool follow) : follow_(follow) {}
  void refreshLocked(bool force);
  void addText(std::string_view text);
  void addLine(std::string_view line);
  void storeLocked(std::vector<std::uint8_t> SessionSecrets::*field, const ClientRandom& random,
                   std::vector<std::uint8_t> secret);

  struct RandomHash {
    std::size_t operator()(const ClientRandom& r) const;
  };

  const bool follow_;
  std::string path_;
  mutable std::mutex mu_;
  std::unordered_map<ClientRandom, SessionSecrets, RandomHash> sessions_;
  std::deque<ClientRandom> order_;
  std::uint64_t badLines_ = 0;
  // Reading position in the followed file.
  std::uint64_t offset_ = 0;
  std::uint64_t inode_ = 0;
  std::string tail_;  // an unfinished last line
  bool skippingLongLine_ = false;
};

}  // namespace bf::tls
