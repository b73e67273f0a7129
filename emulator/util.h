// The emulator's own clock, which tests can move forward.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace netdrift::emulator {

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
