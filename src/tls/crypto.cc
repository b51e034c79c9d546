#include "tls/crypto.h"

#include <array>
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
  gcm_ = false;
  fixedSet_ = false;
}

bool AeadOpener::setKey(AeadKind kind, std::span<const std::uint8_t> key) {
  clear();
  const EVP_CIPHER* cipher = cipherOf(kind);
  if (!cipher || key.size() != keyLength(kind)) return false;
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return false;
  if (EVP_DecryptInit_ex(ctx_, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr) != 1) {
    clear();
    return false;
  }
  gcm_ = kind != AeadKind::ChaCha20Poly1305;
  // The per-record parameters of GCM, made once: a record points them at its
  // tag and its part of the nonce.
  gcmParams_[0] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, kTagLength);
  gcmParams_[1] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, nullptr, 12 - fixed_.size());
  gcmParams_[2] = OSSL_PARAM_construct_end();
  return true;
}

bool AeadOpener::open(const std::uint8_t nonce[12], std::span<const std::uint8_t> aad,
                      std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (!ctx_ || in.size() < kTagLength || in.size() - kTagLength > INT_MAX || aad.size() > INT_MAX) return false;
  const int len = static_cast<int>(in.size() - kTagLength);
  if (gcm_) return openGcm(nonce, aad, in.data(), len, out);
  int n = 0;
  // The expected tag goes in with the nonce: one pass over the cipher's
  // parameters per record instead of a control call of its own.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<std::uint8_t*>(in.data() + len),
                                        kTagLength),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce, params) != 1) return false;
  int aadLen = 0;
  if (EVP_DecryptUpdate(ctx_, nullptr, &aadLen, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  // The AAD's count is not output: the plaintext starts at out either way.
  if (len > 0 && EVP_DecryptUpdate(ctx_, out, &n, in.data(), len) != 1) return false;
  int fin = 0;
  std::uint8_t none = 0;
  return EVP_DecryptFinal_ex(ctx_, out ? out + n : &none, &fin) == 1;
}

// GCM as OpenSSL's own record layer drives it: the nonce's first 4 bytes are
// fixed for the key (set once), the other 8 and the expected tag go in with
// one parameter pass, and the AAD, the data and the tag check are direct
// calls into the cipher, without the per-call re-initialisation and length
// queries of the EVP_Decrypt* path.
bool AeadOpener::setFixed(const std::uint8_t fixed[4]) {
  if (fixedSet_ && std::memcmp(fixed_.data(), fixed, fixed_.size()) == 0) return true;
  std::memcpy(fixed_.data(), fixed, fixed_.size());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, fixed_.data(), fixed_.size()),
      OSSL_PARAM_construct_end(),
  };
  fixedSet_ = EVP_CIPHER_CTX_set_params(ctx_, params) == 1;
  return fixedSet_;
}

bool AeadOpener::openTls12Gcm(const std::uint8_t salt[4], const std::uint8_t aad[13], std::span<const std::uint8_t> in,
                              std::uint8_t* out) {
  if (!ctx_ || !gcm_ || in.size() < kExplicitNonceLength + kTagLength || in.size() > UINT_MAX) return false;
  if (!setFixed(salt)) return false;
  // The cipher's TLS mode takes the record's header with the length on the
  // wire and opens the record in place, nonce and tag included, in one call.
  std::uint8_t head[13];
  std::memcpy(head, aad, sizeof head);
  head[11] = static_cast<std::uint8_t>(in.size() >> 8);
  head[12] = static_cast<std::uint8_t>(in.size());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, head, sizeof head),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_CIPHER_CTX_set_params(ctx_, params) != 1) return false;
  std::memcpy(out, in.data(), in.size());
  return EVP_Cipher(ctx_, out, out, static_cast<unsigned>(in.size())) > 0;
}

bool AeadOpener::openGcm(const std::uint8_t nonce[12], std::span<const std::uint8_t> aad, const std::uint8_t* in,
                         int len, std::uint8_t* out) {
  if (!setFixed(nonce)) return false;
  gcmParams_[0].data = const_cast<std::uint8_t*>(in + len);
  gcmParams_[1].data = const_cast<std::uint8_t*>(nonce + fixed_.size());
  if (EVP_CIPHER_CTX_set_params(ctx_, gcmParams_) != 1) return false;
  // EVP_Cipher answers the bytes processed, 0 for the final tag check, -1 on failure.
  if (!aad.empty() && EVP_Cipher(ctx_, nullptr, aad.data(), static_cast<unsigned>(aad.size())) < 0) return false;
  if (len > 0 && EVP_Cipher(ctx_, out, in, static_cast<unsigned>(len)) < 0) return false;
  return EVP_Cipher(ctx_, nullptr, nullptr, 0) == 0;
}

}  // namespace bf::tls
