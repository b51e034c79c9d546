#include "tls/crypto.h"

#include <array>
#include <bit>
#include <climits>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace bf::tls {

namespace {

const EVP_CIPHER* cipherOf(AeadKind kind) {
  switch (kind) {
    case AeadKind::Aes128Gcm:
      return EVP_aes_128_gcm();
    case AeadKind::Aes256Gcm:
      return EVP_aes_256_gcm();
    case AeadKind::ChaCha20Poly1305:
      return EVP_chacha20_poly1305();
    default:
      return nullptr;
  }
}

// One derivation with a fetched KDF; the KDF and its context live only for
// this call (keys are derived once per connection and per key update).
bool derive(const char* kdfName, OSSL_PARAM* params, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, kdfName, nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!kctx) return false;
  const bool ok = EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(kctx);
  return ok;
}

// The library's built-in methods of the three ciphers, copied once: a copy
// is a method cipher, which EVP drives through its own control and cipher
// functions instead of the provider's named parameters. Its entry points are
// called directly, as EVP_Cipher and EVP_CIPHER_CTX_ctrl would call them.
struct BuiltInMethod {
  EVP_CIPHER* cipher = nullptr;
  AeadOpener::DoCipher doCipher = nullptr;
  AeadOpener::Ctrl ctrl = nullptr;
};

const BuiltInMethod* builtInMethod(AeadKind kind) {
#ifdef OPENSSL_NO_DEPRECATED_3_0
  (void)kind;
  return nullptr;
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  static const std::array<BuiltInMethod, 4> methods = [] {
    std::array<BuiltInMethod, 4> m{};
    for (AeadKind k : {AeadKind::Aes128Gcm, AeadKind::Aes256Gcm, AeadKind::ChaCha20Poly1305}) {
      EVP_CIPHER* c = EVP_CIPHER_meth_dup(cipherOf(k));
      if (!c) continue;  // the library hands out provider ciphers only
      BuiltInMethod b{c, EVP_CIPHER_meth_get_do_cipher(c), EVP_CIPHER_meth_get_ctrl(c)};
      // Only the AEAD form of the method answers -1 for a failed tag and
      // takes the AAD, the text and the final check as separate calls.
      if (!b.doCipher || !b.ctrl || !(EVP_CIPHER_get_flags(c) & EVP_CIPH_FLAG_CUSTOM_CIPHER)) {
        EVP_CIPHER_meth_free(c);
        continue;
      }
      m[static_cast<std::size_t>(k)] = b;
    }
    return m;
  }();
#pragma GCC diagnostic pop
  const BuiltInMethod& b = methods[static_cast<std::size_t>(kind)];
  return b.cipher ? &b : nullptr;
#endif
}

}  // namespace

std::size_t keyLength(AeadKind kind) {
  switch (kind) {
    case AeadKind::Aes128Gcm:
      return 16;
    case AeadKind::Aes256Gcm:
    case AeadKind::ChaCha20Poly1305:
      return 32;
    default:
      return 0;
  }
}

bool hkdfExpandLabel(const EVP_MD* md, std::span<const std::uint8_t> secret, std::string_view label,
                     std::span<std::uint8_t> out) {
  if (!md || out.size() > 255 || label.size() > 249) return false;
  // HkdfLabel: length (2), "tls13 " + label (1 + n), empty context (1).
  std::array<std::uint8_t, 2 + 1 + 255 + 1> info{};
  std::size_t n = 0;
  info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
  info[n++] = static_cast<std::uint8_t>(out.size());
  info[n++] = static_cast<std::uint8_t>(6 + label.size());
  std::memcpy(&info[n], "tls13 ", 6);
  n += 6;
  std::memcpy(&info[n], label.data(), label.size());
  n += label.size();
  info[n++] = 0;
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), n),
      OSSL_PARAM_construct_end(),
  };
  return derive("HKDF", params, out);
}

bool tls12Prf(const EVP_MD* md, std::span<const std::uint8_t> secret, std::string_view label,
              std::span<const std::uint8_t> seed, std::span<std::uint8_t> out) {
  if (!md) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()),
                                        secret.size()),
      // Seeds are concatenated: the label, then the randoms.
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<char*>(label.data()), label.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<std::uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end(),
  };
  return derive("TLS1-PRF", params, out);
}

AeadOpener::~AeadOpener() {
  clear();
}

void AeadOpener::clear() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  doCipher_ = nullptr;
  ctrl_ = nullptr;
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

bool AeadOpener::setKey(AeadKind kind, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
  clear();
  const EVP_CIPHER* cipher = cipherOf(kind);
  gcm_ = kind != AeadKind::ChaCha20Poly1305;
  if (!cipher || key.size() != keyLength(kind) || !(iv.size() == 12 || (gcm_ && iv.size() == 4))) return false;
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return false;
  // FIPS mode wants every cipher from its provider.
  const BuiltInMethod* method =
      driver_ == Driver::Auto && EVP_default_properties_is_fips_enabled(nullptr) == 0 ? builtInMethod(kind) : nullptr;
  if (method) {
    if (EVP_DecryptInit_ex(ctx_, method->cipher, nullptr, key.data(), nullptr) == 1) {
      doCipher_ = method->doCipher;
      ctrl_ = method->ctrl;
      if (setIv(iv)) return true;
      clear();
      return false;
    }
    EVP_CIPHER_CTX_reset(ctx_);
  }
  if (EVP_DecryptInit_ex(ctx_, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr) != 1 || !setIv(iv)) {
    clear();
    return false;
  }
  // The per-record parameters of GCM, made once: a record points them at its
  // tag and its part of the nonce.
  gcmParams_[0] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, kTagLength);
  gcmParams_[1] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, nullptr, 8);
  gcmParams_[2] = OSSL_PARAM_construct_end();
  return true;
}

// The nonce's fixed part goes into the cipher once per key: GCM's first 4
// bytes (a record brings the other 8), or ChaCha20-Poly1305's whole IV, into
// which its TLS 1.2 mode mixes each record's sequence number.
bool AeadOpener::setIv(std::span<const std::uint8_t> iv) {
  std::memcpy(iv_.data(), iv.data(), iv.size());
  const std::size_t fixed = gcm_ ? 4 : 12;
  if (ctrl_) return ctrl_(ctx_, EVP_CTRL_AEAD_SET_IV_FIXED, static_cast<int>(fixed), iv_.data()) == 1;
  if (!gcm_) return true;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, iv_.data(), fixed),
      OSSL_PARAM_construct_end(),
  };
  return EVP_CIPHER_CTX_set_params(ctx_, params) == 1;
}

// The built-in method: the nonce and the expected tag are controls that copy
// a few bytes; the AAD, the text and the tag check are one call each. The
// cipher answers the bytes it took, 0 for the final check, -1 on failure.
bool AeadOpener::open(std::uint64_t seq, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
                      std::uint8_t* out) {
  if (!ctx_ || in.size() < kTagLength) return false;
  const std::size_t len = in.size() - kTagLength;
  // The nonce: the IV with the big-endian sequence number XORed into its last 8 bytes.
  std::uint8_t nonce[12];
  std::uint64_t tail = 0;
  std::memcpy(&tail, iv_.data() + 4, 8);
  if constexpr (std::endian::native == std::endian::little) seq = __builtin_bswap64(seq);
  tail ^= seq;
  std::memcpy(nonce, iv_.data(), 4);
  std::memcpy(nonce + 4, &tail, 8);
  if (!doCipher_) {
    if (len > INT_MAX || aad.size() > INT_MAX) return false;
    return gcm_ ? openProviderGcm(nonce + 4, aad, in.data(), static_cast<int>(len), out)
                : openProviderStream(nonce, aad, in.data(), static_cast<int>(len), out);
  }
  if (gcm_ ? ctrl_(ctx_, EVP_CTRL_GCM_SET_IV_INV, 8, nonce + 4) != 1
           : ctrl_(ctx_, EVP_CTRL_AEAD_SET_IV_FIXED, 12, nonce) != 1)
    return false;
  if (ctrl_(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagLength, const_cast<std::uint8_t*>(in.data() + len)) != 1) return false;
  if (!aad.empty() && doCipher_(ctx_, nullptr, aad.data(), aad.size()) < 0) return false;
  if (len > 0 && doCipher_(ctx_, out, in.data(), len) < 0) return false;
  return doCipher_(ctx_, nullptr, nullptr, 0) == 0;
}

bool AeadOpener::openTls12(const std::uint8_t aad[13], std::span<const std::uint8_t> in, std::uint8_t* out) {
  const std::size_t explicitLen = explicitNonceLength();
  if (!ctx_ || in.size() < explicitLen + kTagLength || in.size() > 0xFFFF) return false;
  // The cipher's TLS mode takes the record's header with the fragment's
  // length on the wire and opens the record in one call (AES-GCM in place,
  // explicit nonce and tag included).
  std::uint8_t head[13];
  std::memcpy(head, aad, sizeof head);
  head[11] = static_cast<std::uint8_t>(in.size() >> 8);
  head[12] = static_cast<std::uint8_t>(in.size());
  if (doCipher_) {
    if (ctrl_(ctx_, EVP_CTRL_AEAD_TLS1_AAD, sizeof head, head) != static_cast<int>(kTagLength)) return false;
    if (!gcm_) return doCipher_(ctx_, out, in.data(), in.size()) >= 0;
    std::memcpy(out, in.data(), in.size());
    return doCipher_(ctx_, out, out, in.size()) >= 0;
  }
  if (gcm_) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, head, sizeof head),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_CIPHER_CTX_set_params(ctx_, params) != 1) return false;
    std::memcpy(out, in.data(), in.size());
    // The plaintext's length, 0 for an empty record; -1 on failure.
    return EVP_Cipher(ctx_, out, out, static_cast<unsigned>(in.size())) >= 0;
  }
  // ChaCha20-Poly1305 through the provider: the nonce is the IV with the
  // sequence number XORed into its last 8 bytes, the AAD carries the
  // plaintext's length.
  std::uint8_t nonce[12];
  std::memcpy(nonce, iv_.data(), 12);
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= aad[i];
  const std::size_t len = in.size() - kTagLength;
  head[11] = static_cast<std::uint8_t>(len >> 8);
  head[12] = static_cast<std::uint8_t>(len);
  return openProviderStream(nonce, std::span<const std::uint8_t>(head, sizeof head), in.data(), static_cast<int>(len),
                            out);
}

// Provider GCM as OpenSSL's own record layer drives it: the nonce's first 4
// bytes are fixed for the key, the other 8 and the expected tag go in with
// one parameter pass, and the AAD, the data and the tag check are direct
// calls into the cipher, without the per-call re-initialisation and length
// queries of the EVP_Decrypt* path.
bool AeadOpener::openProviderGcm(const std::uint8_t tail[8], std::span<const std::uint8_t> aad,
                                 const std::uint8_t* in, int len, std::uint8_t* out) {
  gcmParams_[0].data = const_cast<std::uint8_t*>(in + len);
  gcmParams_[1].data = const_cast<std::uint8_t*>(tail);
  if (EVP_CIPHER_CTX_set_params(ctx_, gcmParams_) != 1) return false;
  // EVP_Cipher answers the bytes processed, 0 for the final tag check, -1 on failure.
  if (!aad.empty() && EVP_Cipher(ctx_, nullptr, aad.data(), static_cast<unsigned>(aad.size())) < 0) return false;
  if (len > 0 && EVP_Cipher(ctx_, out, in, static_cast<unsigned>(len)) < 0) return false;
  return EVP_Cipher(ctx_, nullptr, nullptr, 0) == 0;
}

// Provider ChaCha20-Poly1305: a new nonce re-initialises the cipher.
bool AeadOpener::openProviderStream(const std::uint8_t nonce[12], std::span<const std::uint8_t> aad,
                                    const std::uint8_t* in, int len, std::uint8_t* out) {
  int n = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<std::uint8_t*>(in + len), kTagLength),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce, params) != 1) return false;
  int aadLen = 0;
  if (EVP_DecryptUpdate(ctx_, nullptr, &aadLen, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  // The AAD's count is not output: the plaintext starts at out either way.
  if (len > 0 && EVP_DecryptUpdate(ctx_, out, &n, in, len) != 1) return false;
  int fin = 0;
  std::uint8_t none = 0;
  return EVP_DecryptFinal_ex(ctx_, out ? out + n : &none, &fin) == 1;
}

}  // namespace bf::tls
