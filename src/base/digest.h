// MD5 digests and random identifiers, both as lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace netdrift::base {

// An MD5 computed over any number of pieces.
class MD5 {
 public:
  MD5();
  ~MD5();
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;
  void update(const void* data, size_t size);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // 32 lower-case hexadecimal characters; the digest cannot be updated afterwards.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string md5Hex(std::string_view data);

// `bytes` bytes of the cryptographic random source as hexadecimal; fails when the source does.
// The bytes are wiped once turned into text.
Result<std::string> secureRandomHex(size_t bytes);

// The same where uniqueness is all that counts: a failing random source falls back to a seeded
// engine.
std::string randomHex(size_t bytes);

}  // namespace netdrift::base
