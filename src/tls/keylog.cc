#include "tls/keylog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <openssl/crypto.h>

#include "common/format.h"

namespace bf::tls {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseHex(std::string_view text, std::uint8_t* out, std::size_t n) {
  if (text.size() != 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

void wipeVector(std::vector<std::uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

// Where a secret of `label` goes, and its length (`len` 0: 32 or 48, the
// suite's hash); null for the labels this layer does not use.
std::vector<std::uint8_t> SessionSecrets::*secretField(std::string_view label, std::size_t& len) {
  len = 0;
  if (label == "CLIENT_RANDOM") {
    len = 48;
    return &SessionSecrets::master;
  }
  if (label == "CLIENT_TRAFFIC_SECRET_0") return &SessionSecrets::clientTraffic0;
  if (label == "SERVER_TRAFFIC_SECRET_0") return &SessionSecrets::serverTraffic0;
  if (label == "CLIENT_HANDSHAKE_TRAFFIC_SECRET") return &SessionSecrets::clientHandshake;
  if (label == "SERVER_HANDSHAKE_TRAFFIC_SECRET") return &SessionSecrets::serverHandshake;
  return nullptr;
}

}  // namespace

void SessionSecrets::wipe() {
  wipeVector(master);
  wipeVector(clientHandshake);
  wipeVector(serverHandshake);
  wipeVector(clientTraffic0);
  wipeVector(serverTraffic0);
}

std::size_t KeyLog::RandomHash::operator()(const ClientRandom& r) const {
  std::size_t h;
  std::memcpy(&h, r.data() + 8, sizeof h);  // random bytes: any slice hashes well
  return h;
}

KeyLog::~KeyLog() = default;

Result<std::shared_ptr<KeyLog>> KeyLog::Open(const std::string& path, bool follow) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(bf::format("cannot open TLS key log %q: %s", path, std::strerror(errno)));
  ::close(fd);
  std::shared_ptr<KeyLog> log(new KeyLog(follow));
  log->path_ = path;
  std::lock_guard lock(log->mu_);
  log->refreshLocked(true);
  return log;
}

std::shared_ptr<KeyLog> KeyLog::FromText(std::string_view text) {
  std::shared_ptr<KeyLog> log(new KeyLog(false));
  std::lock_guard lock(log->mu_);
  log->addText(text);
  if (!log->tail_.empty()) {
    log->addLine(log->tail_);
    log->tail_.clear();
  }
  return log;
}

void KeyLog::refreshLocked(bool force) {
  if (path_.empty()) return;
  // One stat per miss: the file is read only when it changed.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return;
  if (!force && static_cast<std::uint64_t>(st.st_ino) == inode_ && static_cast<std::uint64_t>(st.st_size) == offset_)
    return;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  if (static_cast<std::uint64_t>(st.st_ino) != inode_ || static_cast<std::uint64_t>(st.st_size) < offset_) {
    // Replaced or cut: read it from its start.
    inode_ = static_cast<std::uint64_t>(st.st_ino);
    offset_ = 0;
    tail_.clear();
    skippingLongLine_ = false;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset_));
    if (n <= 0) break;
    offset_ += static_cast<std::uint64_t>(n);
    addText(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  // A file that is not followed has no more lines to come: its last line
  // may lack the newline.
  if (!follow_ && !tail_.empty()) {
    addLine(tail_);
    OPENSSL_cleanse(tail_.data(), tail_.size());
    tail_.clear();
  }
}

void KeyLog::addText(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view part = text.substr(0, nl);
    if (skippingLongLine_) {
      if (nl != std::string_view::npos) skippingLongLine_ = false;
    } else if (tail_.size() + part.size() > kMaxLine) {
      ++badLines_;
      OPENSSL_cleanse(tail_.data(), tail_.size());
      tail_.clear();
      skippingLongLine_ = nl == std::string_view::npos;
    } else if (nl == std::string_view::npos) {
      tail_.append(part);
    } else if (tail_.empty()) {
      addLine(part);
    } else {
      tail_.append(part);
      addLine(tail_);
      OPENSSL_cleanse(tail_.data(), tail_.size());
      tail_.clear();
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

void KeyLog::addLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos || line[start] == '#') return;
  line.remove_prefix(start);
  const std::size_t s1 = line.find(' ');
  const std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) {
    ++badLines_;
    return;
  }
  const std::string_view label = line.substr(0, s1);
  const std::string_view randomHex = line.substr(s1 + 1, s2 - s1 - 1);
  std::string_view secretHex = line.substr(s2 + 1);
  while (!secretHex.empty() && (secretHex.back() == ' ' || secretHex.back() == '\t')) secretHex.remove_suffix(1);

  std::size_t len = 0;  // 0: 32 or 48 (the suite's hash)
  std::vector<std::uint8_t> SessionSecrets::*field = secretField(label, len);
  const bool known = field || label == "EXPORTER_SECRET" || label == "EARLY_EXPORTER_SECRET" ||
                     label == "CLIENT_EARLY_TRAFFIC_SECRET" || label == "RSA";
  if (!known) {
    ++badLines_;
    return;
  }
  ClientRandom random{};
  if (label != "RSA" && !parseHex(randomHex, random.data(), random.size())) {
    ++badLines_;
    return;
  }
  if (!field) return;
  const std::size_t n = secretHex.size() / 2;
  if ((len != 0 && n != len) || (len == 0 && n != 32 && n != 48)) {
    ++badLines_;
    return;
  }
  std::vector<std::uint8_t> secret(n);
  if (!parseHex(secretHex, secret.data(), n)) {
    wipeVector(secret);
    ++badLines_;
    return;
  }
  storeLocked(field, random, std::move(secret));
}

void KeyLog::storeLocked(std::vector<std::uint8_t> SessionSecrets::*field, const ClientRandom& random,
                         std::vector<std::uint8_t> secret) {
  auto [it, added] = sessions_.try_emplace(random);
  if (added) {
    order_.push_back(random);
    while (order_.size() > kMaxSessions) {
      sessions_.erase(order_.front());
      order_.pop_front();
    }
  }
  auto& dest = it->second.*field;
  wipeVector(dest);
  dest = std::move(secret);
}

std::shared_ptr<KeyLog> KeyLog::Fed() { return std::shared_ptr<KeyLog>(new KeyLog(true)); }

void KeyLog::add(std::string_view label, const ClientRandom& random, std::span<const std::uint8_t> secret) {
  std::size_t len = 0;
  std::vector<std::uint8_t> SessionSecrets::*field = secretField(label, len);
  if (!field) return;
  std::lock_guard lock(mu_);
  const std::size_t n = secret.size();
  if ((len != 0 && n != len) || (len == 0 && n != 32 && n != 48)) {
    ++badLines_;
    return;
  }
  storeLocked(field, random, std::vector<std::uint8_t>(secret.begin(), secret.end()));
}

std::optional<SessionSecrets> KeyLog::take(const ClientRandom& random, bool tls13) {
  std::lock_guard lock(mu_);
  for (int pass = 0; pass < 2; ++pass) {
    auto it = sessions_.find(random);
    if (it != sessions_.end()) {
      const SessionSecrets& s = it->second;
      const bool complete = tls13 ? !s.clientTraffic0.empty() && !s.serverTraffic0.empty() : !s.master.empty();
      if (complete) {
        SessionSecrets out = std::move(it->second);
        sessions_.erase(it);
        // The order list keeps its entry; erasing a missing key later is harmless.
        return out;
      }
    }
    if (pass == 0) {
      if (!follow_) break;
      refreshLocked(false);
    }
  }
  return std::nullopt;
}

std::uint64_t KeyLog::badLines() const {
  std::lock_guard lock(mu_);
  return badLines_;
}

std::size_t KeyLog::sessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace bf::tls
