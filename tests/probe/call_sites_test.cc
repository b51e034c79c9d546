// Finding the internal read and write functions of a libssl from the first bytes of SSL_read,
// SSL_read_ex, SSL_write and SSL_write_ex; anything not recognised keeps the exported functions.

#include "probe/call_sites.h"

#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace bf::probe {
namespace {

using Bytes = std::vector<std::uint8_t>;

FunctionCode code(std::uint64_t addr, const Bytes& b) { return {addr, addr, b}; }

// Debian 12's libssl3 (OpenSSL 3.0): SSL_read_ex at 0x354c0, SSL_read at
// 0x35430, both calling 0x35290.
const Bytes kReadEx = {0x48, 0x83, 0xec, 0x08, 0xe8, 0xc7, 0xfd, 0xff, 0xff, 0x31, 0xd2, 0x85, 0xc0};
const Bytes kRead = {0x48, 0x83, 0xec, 0x18, 0x64, 0x48, 0x8b, 0x04, 0x25, 0x28, 0x00, 0x00, 0x00, 0x48, 0x89,
                     0x44, 0x24, 0x08, 0x31, 0xc0, 0x85, 0xd2, 0x78, 0x2f, 0x48, 0x89, 0xe1, 0x48, 0x63, 0xd2,
                     0xe8, 0x3d, 0xfe, 0xff, 0xff, 0x85, 0xc0, 0x7e, 0x03};

TEST(SharedCallee, OnlyACallBothWrappersMakeDirectly) {
  struct Case {
    const char* name;
    FunctionCode ex, plain;
    std::optional<std::uint64_t> want;
  };
  Bytes endbrEx = {0xf3, 0x0f, 0x1e, 0xfa};
  endbrEx.insert(endbrEx.end(), kReadEx.begin(), kReadEx.end());
  Bytes otherTarget = kRead;
  otherTarget[31] = 0x3e;  // the call lands one byte further
  Bytes exNotACall = kReadEx;
  exNotACall[4] = 0xe9;  // a jump, not a call
  Bytes exLater = {0x55, 0xe8, 0xc7, 0xfd, 0xff, 0xff};  // something before the call
  const Bytes exShort(kReadEx.begin(), kReadEx.begin() + 7);
  const std::vector<Case> cases = {
      {"Debian 12", code(0x354c0, kReadEx), code(0x35430, kRead), 0x35290},
      {"endbr64 first", code(0x354bc, endbrEx), code(0x35430, kRead), 0x35290},
      {"SSL_read calls elsewhere", code(0x354c0, kReadEx), code(0x35430, otherTarget), std::nullopt},
      {"no call in SSL_read_ex", code(0x354c0, exNotACall), code(0x35430, kRead), std::nullopt},
      {"SSL_read_ex does more first", code(0x354c0, exLater), code(0x35430, kRead), std::nullopt},
      {"SSL_read_ex cut short", code(0x354c0, exShort), code(0x35430, kRead), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SharedCallee(c.ex, c.plain), c.want);
  }
}

TEST(EmulatedEntry, PushesOnlyAfterAnOptionalEndbr64) {
  const struct {
    Bytes bytes;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {{0x41, 0x55, 0x41, 0x54}, 0},               // push %r13
      {{0x55, 0x48, 0x89, 0xe5}, 0},               // push %rbp
      {{0xf3, 0x0f, 0x1e, 0xfa, 0x53}, 4},         // endbr64; push %rbx
      {{0x48, 0x83, 0xec, 0x18}, std::nullopt},    // sub $0x18,%rsp: single-stepped
      {{0x49, 0x55}, std::nullopt},                // not a plain push
      {{0xff, 0x25, 0, 0, 0, 0}, std::nullopt},    // a PLT jump
      {{0xf3, 0x0f, 0x1e, 0xfa}, std::nullopt},    // nothing after endbr64
  };
  for (const auto& c : cases) EXPECT_EQ(EmulatedEntry(c.bytes), c.want);
}

// The host's libssl: Debian 12's is recognised; a file that is no library is an error.
TEST(FindInternalSites, HostLibrary) {
  const char* lib = "/usr/lib/x86_64-linux-gnu/libssl.so.3";
  if (::access(lib, R_OK) != 0) GTEST_SKIP() << "no " << lib;
  const auto sites = FindInternalSites(lib);
  ASSERT_TRUE(sites) << sites.error().text();
  EXPECT_NE(sites->read, sites->write);
  EXPECT_FALSE(FindInternalSites("/etc/hostname"));
  EXPECT_FALSE(FindInternalSites("/nonexistent/libssl.so.3"));
}

// Debian 12's ssl_log_secret at 0x3a1c0, tail-calling nss_keylog_int at 0x32e50.
const Bytes kLogSecret = {0x48, 0x89, 0xf8, 0x49, 0x89, 0xd0, 0x48, 0x89, 0xf7, 0x49, 0x89, 0xc9, 0x48, 0x8d,
                          0x90, 0x60, 0x01, 0x00, 0x00, 0xb9, 0x20, 0x00, 0x00, 0x00, 0x48, 0x89, 0xc6, 0xe9,
                          0x70, 0x8c, 0xff, 0xff};

TEST(SecretLogTarget, OnlyTheArgumentShuffleOfTheWrapper) {
  auto with = [](std::size_t at, std::initializer_list<std::uint8_t> b) {
    Bytes out = kLogSecret;
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  };
  Bytes endbr = {0xf3, 0x0f, 0x1e, 0xfa};
  endbr.insert(endbr.end(), kLogSecret.begin(), kLogSecret.end());
  Bytes called = kLogSecret;
  called[27] = 0xe8;
  const struct {
    const char* name;
    std::uint64_t addr;
    Bytes bytes;  // owned here: a FunctionCode only points at its bytes
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"Debian 12", 0x3a1c0, kLogSecret, 0x32e50},
      {"endbr64 first", 0x3a1bc, endbr, 0x32e50},
      {"a call, not a jump", 0x3a1c0, called, 0x32e50},
      {"length 8 (the RSA form)", 0x3a1c0, with(20, {0x08}), std::nullopt},
      {"secret and length swapped", 0x3a1c0, with(3, {0x49, 0x89, 0xc8, 0x48, 0x89, 0xf7, 0x49, 0x89, 0xd1}),
       std::nullopt},
      {"client random from the label", 0x3a1c0, with(14, {0x96}), std::nullopt},  // lea 0x160(%rsi)
      {"an instruction not followed", 0x3a1c0, with(0, {0x90, 0x90, 0x90}), std::nullopt},
      {"cut short", 0x3a1c0, Bytes(kLogSecret.begin(), kLogSecret.begin() + 29), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SecretLogTarget(code(c.addr, c.bytes)), c.want);
  }
}

// Debian 12's libssl: the secret function is found, at its first instruction
// (a push); files that are no libssl are refused.
TEST(FindSecretLogSite, HostLibrary) {
  const char* lib = "/usr/lib/x86_64-linux-gnu/libssl.so.3";
  if (::access(lib, R_OK) != 0) GTEST_SKIP() << "no " << lib;
  const auto site = FindSecretLogSite(lib);
  ASSERT_TRUE(site) << site.error().text();
  const auto calls = FindInternalSites(lib);
  ASSERT_TRUE(calls);
  EXPECT_NE(*site, calls->read);
  EXPECT_FALSE(FindSecretLogSite("/etc/hostname"));
  const auto libc = FindSecretLogSite("/usr/lib/x86_64-linux-gnu/libc.so.6");
  ASSERT_FALSE(libc);
  EXPECT_NE(libc.error().text().find("TLS 1.2"), std::string::npos) << libc.error().text();
}

}  // namespace
}  // namespace bf::probe
