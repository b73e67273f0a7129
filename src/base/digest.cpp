/*
 * Computes MD5 digests piece by piece through OpenSSL and turns random bytes into hexadecimal
 * text. A digest is started by its constructor, fed by updates and ended by one call for the text.
 * The two random functions differ in what they do when OpenSSL's generator fails: one reports it,
 * the other carries on with a weaker engine.
 */
#include "base/digest.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <random>

#include "base/format.h"

namespace netdrift::base {

struct MD5::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

MD5::MD5() : state_(std::make_unique<State>()) {
  // Without a digest context no answer can be checked at all; treat it as fatal.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr) != 1) std::abort();
}

MD5::~MD5() = default;

void MD5::update(const void* data, size_t size) { EVP_DigestUpdate(state_->ctx, data, size); }

std::string MD5::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, out, &n);
  return hexString(out, n);
}

std::string md5Hex(std::string_view data) {
  MD5 h;
  h.update(data);
  return h.hex();
}

Result<std::string> secureRandomHex(size_t bytes) {
  std::string buf(bytes, '\0');
  auto* p = reinterpret_cast<unsigned char*>(buf.data());
  if (RAND_bytes(p, static_cast<int>(bytes)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return fail(reason);
  }
  std::string text = hexString(p, bytes);
  // Must follow the conversion, which reads these bytes. OPENSSL_cleanse is used because a
  // compiler may drop a plain fill of a dying buffer.
  OPENSSL_cleanse(p, bytes);
  return text;
}

std::string randomHex(size_t bytes) {
  std::string buf(bytes, '\0');
  auto* p = reinterpret_cast<unsigned char*>(buf.data());
  if (RAND_bytes(p, static_cast<int>(bytes)) != 1) {
    // One engine per thread needs no lock, and is seeded only on that thread's first failure.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (auto& c : buf) c = static_cast<char>(rng());
  }
  return hexString(p, bytes);
}

}  // namespace netdrift::base
