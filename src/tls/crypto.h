#pragma once

// The TLS key schedules and record ciphers over OpenSSL's EVP interfaces: HKDF-Expand-Label,
// the TLS 1.2 PRF and one direction's AEAD record opener.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/params.h>

namespace bf::tls {

/// The record ciphers this layer opens.
enum class AeadKind : std::uint8_t { None, Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

/// Key length of a cipher (16 or 32 bytes); 0 for None.
std::size_t keyLength(AeadKind kind);

/// HKDF-Expand-Label of TLS 1.3 ("tls13 " + label) with an empty context.
/// False when the digest is missing or the output does not fit.
bool hkdfExpandLabel(const EVP_MD* md, std::span<const std::uint8_t> secret, std::string_view label,
                     std::span<std::uint8_t> out);

/// The TLS 1.2 PRF: out = PRF(secret, label, seed) with the suite's digest.
bool tls12Prf(const EVP_MD* md, std::span<const std::uint8_t> secret, std::string_view label,
              std::span<const std::uint8_t> seed, std::span<std::uint8_t> out);

/// Opens (decrypts and authenticates) the records of one direction with one key.
/// The cipher context is made once; a record costs no allocation.
class AeadOpener {
public:
  AeadOpener() = default;
  ~AeadOpener();
  AeadOpener(const AeadOpener&) = delete;
  AeadOpener& operator=(const AeadOpener&) = delete;

  /// Sets the key; false when the cipher cannot be had. The key is wiped from
  /// this object's memory once OpenSSL holds it.
  bool setKey(AeadKind kind, std::span<const std::uint8_t> key);
  /// Forgets the key (OpenSSL wipes its copy when the context is reset).
  void clear();
  bool ready() const { return ctx_ != nullptr; }

  /// Opens `in` (ciphertext followed by the 16-byte tag) into `out`, which
  /// must hold in.size() - 16 bytes. False when the tag does not match (then
  /// `out` holds nothing usable) or the input is shorter than the tag.
  bool open(const std::uint8_t nonce[12], std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
            std::uint8_t* out);

  /// TLS 1.2 AES-GCM: opens a record's fragment `in` (8-byte explicit nonce,
  /// ciphertext, tag) into `out`, which must hold in.size() bytes; the
  /// plaintext is at out + 8, in.size() - 24 bytes. `salt` is the key block's
  /// 4-byte IV, `aad` the sequence number, type and version followed by two
  /// bytes this call fills in. False as open() is.
  bool openTls12Gcm(const std::uint8_t salt[4], const std::uint8_t aad[13], std::span<const std::uint8_t> in,
                    std::uint8_t* out);

  static constexpr std::size_t kTagLength = 16;
  static constexpr std::size_t kExplicitNonceLength = 8;

private:
  bool setFixed(const std::uint8_t fixed[4]);
  bool openGcm(const std::uint8_t nonce[12], std::span<const std::uint8_t> aad, const std::uint8_t* in, int len,
               std::uint8_t* out);

  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool gcm_ = false;
  bool fixedSet_ = false;
  std::array<std::uint8_t, 4> fixed_{};  // GCM: the nonce's fixed part, as set in the cipher
  OSSL_PARAM gcmParams_[3]{};            // GCM: a record's tag and the rest of its nonce
};

}  // namespace bf::tls
