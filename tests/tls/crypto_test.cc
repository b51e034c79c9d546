// The record opener against records sealed by OpenSSL's provider ciphers, in
// the shapes of TLS 1.3 and TLS 1.2, through both of the opener's drivers:
// the plaintext, empty records, and tags that must fail.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tls/crypto.h"

namespace bf::tls {
namespace {

using Bytes = std::vector<std::uint8_t>;

const EVP_CIPHER* evpCipher(AeadKind kind) {
  switch (kind) {
    case AeadKind::Aes128Gcm: return EVP_aes_128_gcm();
    case AeadKind::Aes256Gcm: return EVP_aes_256_gcm();
    default: return EVP_chacha20_poly1305();
  }
}

// Ciphertext followed by the tag, sealed as a TLS peer would.
Bytes seal(AeadKind kind, const Bytes& key, const std::uint8_t nonce[12], const Bytes& aad, const std::string& text) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(text.size() + AeadOpener::kTagLength);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, evpCipher(kind), nullptr, key.data(), nonce), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  if (!text.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const std::uint8_t*>(text.data()),
                                static_cast<int>(text.size())),
              1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + text.size(), &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + text.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

struct Case {
  const char* name;
  AeadKind kind;
};

class Opener : public ::testing::TestWithParam<std::tuple<Case, AeadOpener::Driver>> {
protected:
  AeadKind kind() const { return std::get<0>(GetParam()).kind; }
  AeadOpener::Driver driver() const { return std::get<1>(GetParam()); }
  Bytes key() const {
    Bytes k(keyLength(kind()));
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(3 * i + 1);
    return k;
  }
};

// TLS 1.3: nonce = IV XOR sequence number, the AAD the record's header; a
// run of records of all sizes on one key, one with a flipped bit among them.
TEST_P(Opener, Tls13Records) {
  const std::array<std::uint8_t, 12> iv{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12};
  AeadOpener opener(driver());
  ASSERT_TRUE(opener.setKey(kind(), key(), iv));
  if (driver() == AeadOpener::Driver::Provider) {
    EXPECT_FALSE(opener.builtIn());
  } else if (EVP_default_properties_is_fips_enabled(nullptr) == 0) {
#ifndef OPENSSL_NO_DEPRECATED_3_0
    EXPECT_TRUE(opener.builtIn());
#endif
  }
  for (std::uint64_t seq : {0ull, 1ull, 2ull, 3ull, 4ull, 5ull, 6ull, 7ull, 8ull, 9ull, 10ull, 11ull, 12ull, 13ull,
                            14ull, 15ull, 16ull, 17ull, 18ull, 255ull, 256ull, 0x0102030405060708ull}) {
    SCOPED_TRACE(seq);
    std::uint8_t nonce[12];
    std::memcpy(nonce, iv.data(), 12);
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    const std::string text(seq * 37 % 701, static_cast<char>('a' + seq % 26));
    const std::size_t wire = text.size() + AeadOpener::kTagLength;
    const Bytes aad{23, 3, 3, static_cast<std::uint8_t>(wire >> 8), static_cast<std::uint8_t>(wire)};
    Bytes rec = seal(kind(), key(), nonce, aad, text);
    const bool flip = seq % 13 == 5;
    if (flip) rec[seq % rec.size()] ^= 0x40;
    Bytes out(rec.size());
    const bool ok = opener.open(seq, aad, rec, out.data());
    EXPECT_EQ(ok, !flip);
    if (ok) {
      EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(text.size())), text);
    }
  }
  const Bytes shortRecord(AeadOpener::kTagLength - 1);
  std::uint8_t out[16];
  EXPECT_FALSE(opener.open(0, {}, shortRecord, out));
  // An IV of a length no suite has is refused.
  EXPECT_FALSE(opener.setKey(kind(), key(), std::span<const std::uint8_t>(iv.data(), 8)));
}

// TLS 1.2: AES-GCM's fragment leads with its explicit nonce after the key
// block's 4-byte salt; ChaCha20-Poly1305 XORs the sequence number into the
// key block's 12-byte IV. The AAD is sequence number, type, version, length.
TEST_P(Opener, Tls12Records) {
  const bool gcm = kind() != AeadKind::ChaCha20Poly1305;
  const Bytes iv = gcm ? Bytes{1, 2, 3, 4} : Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  AeadOpener opener(driver());
  ASSERT_TRUE(opener.setKey(kind(), key(), iv));
  ASSERT_EQ(opener.explicitNonceLength(), gcm ? 8u : 0u);
  for (std::uint64_t seq : {0ull, 1ull, 2ull, 255ull, 256ull, 0x0102030405060708ull}) {
    for (std::size_t size : {0, 1, 15, 16, 17, 200, 1500, 16384}) {
      SCOPED_TRACE(testing::Message() << seq << " " << size);
      const std::string text(size, static_cast<char>('A' + size % 26));
      std::uint8_t aad[13];
      for (int i = 0; i < 8; ++i) aad[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
      aad[8] = 23, aad[9] = 3, aad[10] = 3;
      aad[11] = static_cast<std::uint8_t>(size >> 8), aad[12] = static_cast<std::uint8_t>(size);
      std::uint8_t nonce[12];
      Bytes fragment;
      if (gcm) {
        std::memcpy(nonce, iv.data(), 4);
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(0xA0 + i + size);
        fragment.assign(nonce + 4, nonce + 12);
      } else {
        std::memcpy(nonce, iv.data(), 12);
        for (int i = 0; i < 8; ++i) nonce[4 + i] ^= aad[i];
      }
      const Bytes sealed = seal(kind(), key(), nonce, Bytes(aad, aad + 13), text);
      fragment.insert(fragment.end(), sealed.begin(), sealed.end());
      Bytes out(fragment.size());
      ASSERT_TRUE(opener.openTls12(aad, fragment, out.data()));
      EXPECT_EQ(std::string(out.begin() + static_cast<std::ptrdiff_t>(opener.explicitNonceLength()),
                            out.begin() + static_cast<std::ptrdiff_t>(opener.explicitNonceLength() + size)),
                text);
      // A wrong sequence number, then a flipped tag bit: both fail, and the
      // record still opens afterwards.
      std::uint8_t wrongSeq[13];
      std::memcpy(wrongSeq, aad, 13);
      wrongSeq[7] ^= 1;
      EXPECT_FALSE(opener.openTls12(wrongSeq, fragment, out.data()));
      fragment.back() ^= 1;
      EXPECT_FALSE(opener.openTls12(aad, fragment, out.data()));
      fragment.back() ^= 1;
      EXPECT_TRUE(opener.openTls12(aad, fragment, out.data()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tls, Opener,
    ::testing::Combine(::testing::Values(Case{"Aes128Gcm", AeadKind::Aes128Gcm}, Case{"Aes256Gcm", AeadKind::Aes256Gcm},
                                         Case{"ChaCha20Poly1305", AeadKind::ChaCha20Poly1305}),
                       ::testing::Values(AeadOpener::Driver::Auto, AeadOpener::Driver::Provider)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == AeadOpener::Driver::Auto ? "BuiltIn" : "Provider");
    });

}  // namespace
}  // namespace bf::tls
