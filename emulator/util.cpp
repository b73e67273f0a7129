/*
 * Both readings add the same atomic offset to the system clock; it is held in seconds, so nowMs
 * multiplies it by 1000 first.
 */
#include "emulator/util.h"

namespace netdrift::emulator {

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
