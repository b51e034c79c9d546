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
///
/// Records are small (a statement, a row or two), so what OpenSSL spends per
/// call matters as much as the cipher work itself. Its provider interface
/// looks every parameter up by name on every call; the library's built-in
/// method of the same cipher (the one engines and EVP_CIPHER_meth_dup use)
/// takes its controls directly. The opener drives the built-in method where
/// the library has one and FIPS mode is off, else the provider.
class AeadOpener {
public:
  /// Which of OpenSSL's interfaces to the cipher a context is driven through.
  enum class Driver : std::uint8_t {
    Auto,      ///< the built-in method where available, else the provider
    Provider,  ///< always the provider (FIPS mode; a library built without the method interface)
  };

  explicit AeadOpener(Driver driver = Driver::Auto) : driver_(driver) {}
  ~AeadOpener();
  AeadOpener(const AeadOpener&) = delete;
  AeadOpener& operator=(const AeadOpener&) = delete;

  /// Sets the key and the IV of the direction: TLS 1.3's 12-byte IV, or in
  /// TLS 1.2 the key block's (4 bytes for AES-GCM, 12 for ChaCha20-Poly1305).
  /// False when the cipher cannot be had or the lengths do not fit. The key
  /// is wiped from this object's memory once OpenSSL holds it.
  bool setKey(AeadKind kind, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);
  /// Forgets the key and the IV (OpenSSL wipes its copy when the context is freed).
  void clear();
  bool ready() const { return ctx_ != nullptr; }
  /// True when records go through the built-in method (after setKey).
  bool builtIn() const { return doCipher_ != nullptr; }

  /// TLS 1.3: opens the record of sequence number `seq` (nonce: the IV with
  /// the number XORed into its last 8 bytes). `in` is the ciphertext followed
  /// by the 16-byte tag, `aad` the record's header; the plaintext goes to
  /// `out`, which must hold in.size() - 16 bytes. False when the tag does not
  /// match (then `out` holds nothing usable) or the input is shorter than the
  /// tag.
  bool open(std::uint64_t seq, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
            std::uint8_t* out);

  /// TLS 1.2: opens a record's fragment `in` (for AES-GCM an 8-byte explicit
  /// nonce first; the ciphertext; the tag) into `out`, which must hold
  /// in.size() bytes. The plaintext is at out + explicitNonceLength(), in.size()
  /// - explicitNonceLength() - 16 bytes. `aad` is the record's sequence
  /// number, type and version followed by two bytes this call fills in.
  /// False as open() is.
  bool openTls12(const std::uint8_t aad[13], std::span<const std::uint8_t> in, std::uint8_t* out);

  /// Bytes of a TLS 1.2 fragment before its ciphertext: 8 for AES-GCM, 0 else.
  std::size_t explicitNonceLength() const { return gcm_ ? kExplicitNonceLength : 0; }

  static constexpr std::size_t kTagLength = 16;
  static constexpr std::size_t kExplicitNonceLength = 8;

  using DoCipher = int (*)(EVP_CIPHER_CTX*, unsigned char*, const unsigned char*, std::size_t);
  using Ctrl = int (*)(EVP_CIPHER_CTX*, int, int, void*);

private:
  bool setIv(std::span<const std::uint8_t> iv);
  bool openProviderGcm(const std::uint8_t tail[8], std::span<const std::uint8_t> aad, const std::uint8_t* in,
                       int len, std::uint8_t* out);
  bool openProviderStream(const std::uint8_t nonce[12], std::span<const std::uint8_t> aad, const std::uint8_t* in,
                          int len, std::uint8_t* out);

  Driver driver_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  // The built-in method's entry points, when records go through it.
  DoCipher doCipher_ = nullptr;
  Ctrl ctrl_ = nullptr;
  bool gcm_ = false;
  std::array<std::uint8_t, 12> iv_{};   // TLS 1.3's IV, or TLS 1.2's key block IV
  OSSL_PARAM gcmParams_[3]{};             // provider GCM: a record's tag and the rest of its nonce
};

}  // namespace bf::tls
