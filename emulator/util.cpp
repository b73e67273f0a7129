#include "emulator/util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <random>

#include "base/format.h"

namespace netdrift::emulator {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  // An allocation failure here would leave no way to answer at all; treat it as fatal.
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr) != 1) std::abort();
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Md5::update(const void* data, size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Md5::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &n);
  return base::hexString(out, n);
}

std::string md5Hex(std::string_view data) {
  Md5 h;
  h.update(data);
  return h.hex();
}

std::string randomHex(size_t bytes) {
  std::string buf(bytes, '\0');
  auto* p = reinterpret_cast<unsigned char*>(buf.data());
  if (RAND_bytes(p, static_cast<int>(bytes)) != 1) {
    // The identifiers only need to be unique within one emulator; a seeded engine will do.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (auto& c : buf) c = static_cast<char>(rng());
  }
  return base::hexString(p, bytes);
}

std::int64_t Clock::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
         offset_.load();
}

std::int64_t Clock::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         offset_.load() * 1000;
}

}  // namespace netdrift::emulator
