/*
 * Guards the agent's start with two independent checks. One is a file lock whose handle is held
 * until the process ends, so that a second instance with the same name gives up. The other asks
 * whether the process is root or holds a given Linux capability, and caches the answer, so rights
 * gained or lost later go unnoticed.
 */
#include "runtime/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <linux/capability.h>

#include "common/format.h"
#include "log/log.h"

namespace bf::runtime {

namespace {

// Privilege flags, determined once.
constexpr unsigned kFlagTested = 1;
// 2 would be an unelevated administrator, which this system does not have.
constexpr unsigned kFlagElevatedAdmin = 4;
constexpr unsigned kFlagDebugNotTried = 8;
constexpr unsigned kFlagDebugHeld = 16;

std::mutex privMu;
unsigned privFlags = 0;

// Lock handles are kept open until the process ends: closing one would
// release the lock.
std::mutex lockMu;
std::vector<int> lockHandles;

// Effective capability sets of this process (both 32-bit words).
bool effectiveCapability(int cap) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const int word = cap / 32;
  if (word > 1) return false;
  // Each word covers 32 capabilities: CAP_NET_RAW is 13, so it is bit 13 of word 0.
  return (data[word].effective & (1u << (cap % 32))) != 0;
}

}  // namespace

Status LockProcess(const std::string& dir, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) {
    // create_directories honours the umask; the directory itself gets 0755.
    ::chmod(dir.c_str(), 0755);
  }
  if (ec) log::Fatalf("error creating locking directory (%s): %s", dir, ec.message());

  const std::string path = (std::filesystem::path(dir) / name).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  // flock belongs to the open file, so a second call for the same path fails even within one
  // process. LOCK_NB makes it fail at once rather than wait.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Error("Cannot lock file");
    return Error("flock " + path + ": " + std::strerror(err));
  }
  std::lock_guard<std::mutex> g(lockMu);
  lockHandles.push_back(fd);
  return {};
}

bool CurrentProcessHasPrivileges(unsigned mask) {
  if (mask == 0) return true;
  std::lock_guard<std::mutex> g(privMu);
  if ((privFlags & kFlagTested) == 0) {
    privFlags = kFlagTested | kFlagDebugNotTried;
    if (::geteuid() == 0 || effectiveCapability(CAP_NET_RAW)) {
      log::Debugln("isAdmin: root or CAP_NET_RAW; elevated admin");
      privFlags |= kFlagElevatedAdmin;
    } else {
      log::Println("isAdmin: not root and no CAP_NET_RAW; not an admin");
    }
  }
  // The debug privilege is looked up only when first asked for, so other callers do not trigger
  // its log line.
  if ((mask & kPrivDebug) != 0) {
    if ((privFlags & kFlagDebugNotTried) != 0) {
      privFlags &= ~kFlagDebugNotTried;
      if (::geteuid() == 0 || effectiveCapability(CAP_SYS_PTRACE)) {
        privFlags |= kFlagDebugHeld;
        log::Debugln("tryToGetSeDebugPrivilege: success");
      } else {
        log::Println("tryToGetSeDebugPrivilege: CAP_SYS_PTRACE not held");
      }
    }
    if ((privFlags & kFlagDebugHeld) == 0) return false;
  }
  // Mask 4 asks for the debug privilege alone and ends here with true; mask 6 needs the
  // administrator flag as well.
  if ((mask & (1u | kPrivAdmin)) == 0) return true;
  return (privFlags & kFlagElevatedAdmin) != 0;
}

void LockAgentOrExit(const std::string& lockDir, const std::string& agentName, std::uint64_t hostId) {
  const char* supervised = std::getenv("__BF_SUPERVISOR");
  if (supervised != nullptr && supervised[0] != '\0') return;
  auto st = LockProcess(lockDir, format("%s_%d", agentName, hostId));
  if (st) return;
  // This compares the text LockProcess returns for a held lock, so the two strings must stay
  // identical or the exit code changes from 5 to 1.
  if (st.error().text() == "Cannot lock file") {
    std::fputs("another instance appears to be running\n", stderr);
    std::fflush(stderr);
    std::exit(5);
  }
  log::Fatalln(st.error().text());
}

}  // namespace bf::runtime
