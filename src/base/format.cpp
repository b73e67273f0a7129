#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/url.h"
#include "base/utf8.h"

namespace netdrift::base {

namespace {

bool isPrintableRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x80) return true;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
      r == 0x3000)
    return false;  // spaces other than U+0020 and format characters
  if ((r >= 0xD800 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r >= 0xFFFE) {
    if (r >= 0x10000 && r < 0xE0000) return true;
    return false;
  }
  if (r >= 0xE0000) return false;  // tags and private use planes
  return true;
}

void appendHex(std::string& out, const char* prefix, unsigned v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, v);
  out += buf;
}

}  // namespace

std::string hexString(const unsigned char* bytes, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = decodeRune(s.substr(i), r);
    if (n == 0) {  // invalid byte
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    std::string_view raw = s.substr(i, n);
    i += n;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintableRune(r)) {
      out.append(raw);
    } else if (r < 0x20 || r == 0x7F) {
      appendHex(out, "\\x", static_cast<unsigned>(r), 2);
    } else if (r < 0x10000) {
      appendHex(out, "\\u", static_cast<unsigned>(r), 4);
    } else {
      appendHex(out, "\\U", static_cast<unsigned>(r), 8);
    }
  }
  out += '"';
  return out;
}

std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Gives the shortest digits that read back as the same double; the exponent then picks the form.
  // 123456 yields 1.23456e+05, exponent 5, and is printed as 123456; 1500000 has exponent 6 and
  // stays 1.5e+06. Likewise 0.0001 is fixed but 0.00001 is 1e-05.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;  // to_chars already writes at least two exponent digits
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string escape(std::string_view s, bool pathMode) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || (pathMode && c == '/')) {
      out += static_cast<char>(c);
    } else if (c == ' ' && !pathMode) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string queryEscape(std::string_view s) { return escape(s, false); }
std::string pathEscape(std::string_view s) { return escape(s, true); }

// A key with several values is repeated, as in `a=1&a=2`; one with an empty list leaves no trace.
std::string encodeValues(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = queryEscape(key);
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

Values parseQuery(std::string_view query) {
  Values values;
  size_t i = 0;
  while (i <= query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view pair = query.substr(i, j - i);
    i = j + 1;
    // Semicolons once separated pairs too; a pair holding one is ambiguous, so it is dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      if (j == query.size()) break;
      continue;
    }
    size_t eq = pair.find('=');
    auto key = unescapeURL(pair.substr(0, eq), true);
    if (!key) continue;
    auto value = eq == std::string_view::npos ? Result<std::string>() : unescapeURL(pair.substr(eq + 1), true);
    if (!value) continue;
    values[*key].push_back(std::move(*value));
    if (j == query.size()) break;
  }
  return values;
}

// The result views the storage of `s`, so it must not outlive it.
std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Equal lengths keep `b[i]` in range below. Bytes outside A to Z must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace netdrift::base
