// Decoding of UTF-8 as the text helpers need it.
#pragma once

#include <string_view>

namespace netdrift::base {

// Decodes the rune at the front of `s` into `r` and returns its length in bytes, or 0 when
// the front is not valid UTF-8 (an invalid, overlong, surrogate or truncated sequence).
size_t decodeRune(std::string_view s, char32_t& r);

}  // namespace netdrift::base
