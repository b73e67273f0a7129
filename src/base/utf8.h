// Decoding of UTF-8 as the text helpers need it.
#pragma once

#include <string>
#include <string_view>

namespace netdrift::base {

// Decodes the rune at the front of `s` into `r` and returns its length in bytes, or 0 when
// the front is not valid UTF-8 (an invalid, overlong, surrogate or truncated sequence).
size_t decodeRune(std::string_view s, char32_t& r);

bool validUTF8(std::string_view text);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD, one for each
// byte, as a decoder resynchronising would.
std::string replaceInvalidUTF8(std::string_view text);

}  // namespace netdrift::base
