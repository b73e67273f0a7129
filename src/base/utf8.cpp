/*
 * Decodes UTF-8 one rune at a time; the two text functions take ASCII bytes as they are and step
 * through the rest with decodeRune, whose 0 marks a bad byte.
 */
#include "base/utf8.h"

namespace netdrift::base {

size_t decodeRune(std::string_view s, char32_t& r) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, so no branch takes them.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // min refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

bool validUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t n = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decodeRune(text.substr(i), r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string replaceInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    char32_t r;
    size_t n = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decodeRune(text.substr(i), r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so E2 82 41 gives two U+FFFD and keeps the A.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace netdrift::base
