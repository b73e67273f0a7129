// Small pieces shared by the emulator's parts: MD5 digests, random identifiers and the
// emulator's own clock, which tests can move forward.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace netdrift::emulator {

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* data, size_t size);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // 32 lower-case hexadecimal characters; the digest cannot be updated afterwards.
  std::string hex();

 private:
  void* ctx_;
};

std::string md5Hex(std::string_view data);

// `bytes` bytes of the cryptographic random source as lower-case hexadecimal.
std::string randomHex(size_t bytes);

class Clock {
 public:
  // Unix seconds, plus whatever the clock was moved forward by.
  std::int64_t now() const;
  std::int64_t nowMs() const;
  void advance(std::chrono::seconds by) { offset_ += by.count(); }

 private:
  std::atomic<std::int64_t> offset_{0};
};

}  // namespace netdrift::emulator
