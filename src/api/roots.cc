#include "api/roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <optional>

namespace bf::api::net {

namespace detail {
extern const char kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootsPemSize;
}  // namespace detail

namespace {

std::mutex rootsMu;
std::optional<std::string> replacement;
std::unique_ptr<Result<std::string>> checked;

Result<std::string> check(std::string pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Error("invalid PEM");
  int count = 0;
  while (true) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    X509_free(cert);
    ++count;
  }
  // The loop ends at the end of the text (no start line found) or at a
  // block that does not parse; only the first is a clean end.
  const unsigned long err = ERR_peek_last_error();
  const bool cleanEnd = err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  if (count == 0 || !cleanEnd) return Error("invalid PEM");
  return pem;
}

}  // namespace

const Result<std::string>& BuiltinRoots() {
  std::lock_guard<std::mutex> g(rootsMu);
  if (!checked) {
    std::string pem = replacement ? *replacement : std::string(detail::kBuiltinRootsPem, detail::kBuiltinRootsPemSize);
    checked = std::make_unique<Result<std::string>>(check(std::move(pem)));
  }
  return *checked;
}

void SetBuiltinRootsForTest(std::string pem) {
  std::lock_guard<std::mutex> g(rootsMu);
  replacement = std::move(pem);
  checked.reset();
}

void ResetBuiltinRootsForTest() {
  std::lock_guard<std::mutex> g(rootsMu);
  replacement.reset();
  checked.reset();
}

}  // namespace bf::api::net
