#pragma once

// Where the probes go in a libssl: the internal read and write functions that SSL_read/SSL_read_ex
// and SSL_write/SSL_write_ex all call, found from the first instructions of those functions.
//
// A probe on the first instruction of SSL_read costs a breakpoint trap and, because that
// instruction (`sub $0x18,%rsp` in Debian's OpenSSL 3) is one the kernel cannot emulate, a
// single-step trap as well. OpenSSL 3's SSL_read and SSL_read_ex are thin wrappers around one
// internal function taking (ssl, buf, num, size_t *readbytes) and returning > 0 on success (the
// same for the writes), and that function opens with pushes, which the kernel emulates: one probe
// there serves both entry points at the price of one trap. Only a layout recognised with
// certainty is taken; anything else keeps the probes on the exported functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace bf::probe {

/// Machine code of a function: its first bytes and where they are.
struct FunctionCode {
  std::uint64_t addr = 0;    ///< virtual address in the library
  std::uint64_t offset = 0;  ///< file offset (what a uprobe is attached at)
  std::span<const std::uint8_t> bytes;
};

/// The function that both `ex` (SSL_read_ex or SSL_write_ex) and `plain`
/// (SSL_read or SSL_write) call, when `ex` is nothing but an optional
/// `endbr64`, an optional `sub $imm8,%rsp` and that call, and `plain` calls
/// the same function directly within its first bytes: its address, or none.
std::optional<std::uint64_t> SharedCallee(const FunctionCode& ex, const FunctionCode& plain);

/// Bytes to step over at the start of a function before its first
/// instruction the kernel emulates for a uprobe (a push of a register, after
/// an optional `endbr64`), or none when it opens otherwise.
std::optional<std::uint32_t> EmulatedEntry(std::span<const std::uint8_t> bytes);

/// File offsets of the probe sites for the internal read and write functions of the libssl at
/// `path`.
struct InternalSites {
  std::uint64_t read = 0;
  std::uint64_t write = 0;
};

/// Finds the internal read and write functions of the libssl at `path`; an
/// error says why the exported functions must be probed instead.
Result<InternalSites> FindInternalSites(const std::string& path);

// Where the session secrets go. OpenSSL 3 hands every secret it derives to
// one internal function, whether or not a key-log callback is set:
// ssl_log_secret(ssl, label, secret, len) tail-calls
// nss_keylog_int(label, ssl, client_random, 32, secret, len), and the
// callers load the label ("CLIENT_RANDOM", "SERVER_TRAFFIC_SECRET_0", ...)
// from .rodata just before. Neither is exported: they are found from those
// loads, and the wrapper's code is checked instruction by instruction.

/// The function `logSecret` hands over to, when its code is nothing but
/// register moves that turn (ssl, label, secret, len) into (label, ssl,
/// ssl + offset, 32, secret, len) and a jump or call: its address, or none.
std::optional<std::uint64_t> SecretLogTarget(const FunctionCode& logSecret);

/// The file offset at which a uprobe sees (label, ssl, client random, 32,
/// secret, len) for every session secret of the libssl at `path`; an error
/// says what did not match.
Result<std::uint64_t> FindSecretLogSite(const std::string& path);

}  // namespace bf::probe
