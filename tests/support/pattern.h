// Test content whose bytes differ along its length, the same in every run.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>

namespace netdrift::testing {

// `n` bytes from a linear congruential sequence, so that a range, part or block put in the
// wrong place shows; another seed gives other bytes.
// Any integer type for `n`, since sizes here come as both size_t and int64_t.
template <std::integral Count>
std::string pattern(Count n, std::uint32_t seed = 1) {
  std::string s(static_cast<std::size_t>(n), '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace netdrift::testing
