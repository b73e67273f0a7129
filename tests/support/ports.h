// Loopback ports for tests.
#pragma once

#include <cstdint>

namespace netdrift::testing {

// A loopback port that was free a moment ago: bound once and released. Nothing listens on it
// until a test does.
std::uint16_t freeLoopbackPort();

}  // namespace netdrift::testing
