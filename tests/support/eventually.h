// Waiting in tests for something that happens on another thread or in another process.
#pragma once

#include <chrono>
#include <thread>

namespace netdrift::testing {

// Polls `done` every few milliseconds until it holds or `within` passes; true when it held.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace netdrift::testing
