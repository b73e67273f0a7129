#include "transfer/upload_exclude.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/format.h"
#include "base/utf8.h"

namespace netdrift::transfer {

namespace {

constexpr std::string_view kDoubleStar = "**";

// One character of a glob or a name: a code point, or a lone byte that does not start valid
// UTF-8. Names and globs are cut into characters the same way, so a literal compares whole
// characters and `*` never stops inside a multi-byte one.
struct Char {
  char32_t rune = 0;
  size_t len = 1;
  bool valid = false;
};

Char charAt(std::string_view s, size_t i) {
  Char c;
  size_t n = base::decodeRune(s.substr(i), c.rune);
  if (n > 0) {
    c.len = n;
    c.valid = true;
  }
  return c;
}

// Reads one set character at g[i], escaped or not, and moves past it. False when the item is
// malformed: missing, an unescaped "-" or "]", a backslash at the end, or invalid UTF-8.
bool readSetChar(std::string_view g, size_t& i, char32_t& out) {
  if (i >= g.size() || g[i] == '-' || g[i] == ']') return false;
  if (g[i] == '\\' && ++i >= g.size()) return false;
  Char c = charAt(g, i);
  if (!c.valid) return false;
  out = c.rune;
  i += c.len;
  return true;
}

// Reads the whole set opening at g[i] ("["), even after its answer is known, so that the same
// walk validates and matches. On success `end` is just past the closing "]" and `in` tells
// whether `c` (when given) is taken by the set.
bool scanSet(std::string_view g, size_t i, const Char* c, size_t& end, bool& in) {
  ++i;
  bool negated = i < g.size() && g[i] == '^';
  if (negated) ++i;
  bool listed = false;
  for (size_t items = 0;; ++items) {
    if (i >= g.size()) return false;
    if (g[i] == ']' && items > 0) break;
    char32_t lo;
    if (!readSetChar(g, i, lo)) return false;
    char32_t hi = lo;
    if (i < g.size() && g[i] == '-') {
      ++i;
      if (!readSetChar(g, i, hi)) return false;
    }
    if (c != nullptr && c->valid && lo <= c->rune && c->rune <= hi) listed = true;
  }
  end = i + 1;
  in = listed != negated;
  return true;
}

// Matches the one-character element at g[pi] (anything but "*") against the character at
// name[ni]; on success moves both past what they consumed.
bool matchOne(std::string_view g, size_t& pi, std::string_view name, size_t& ni) {
  if (ni >= name.size()) return false;
  Char c = charAt(name, ni);
  switch (g[pi]) {
    case '?':
      ++pi;
      break;
    case '[': {
      size_t end;
      bool in;
      if (!scanSet(g, pi, &c, end, in) || !in) return false;
      pi = end;
      break;
    }
    case '\\':
      if (pi + 1 >= g.size()) return false;
      ++pi;
      [[fallthrough]];
    default: {
      Char p = charAt(g, pi);
      if (g.substr(pi, p.len) != name.substr(ni, c.len)) return false;
      pi += p.len;
      break;
    }
  }
  ni += c.len;
  return true;
}

void splitSlash(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  for (;;) {
    size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return;
    s.remove_prefix(slash + 1);
  }
}

std::string_view trimSlashes(std::string_view s) {
  size_t first = s.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of('/') - first + 1);
}

// The memory of one call: per state (pattern index, name index), whether it was entered and,
// once finished, its result.
class SegmentMatch {
 public:
  SegmentMatch(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path,
               const SegmentMatcher& segmentMatches)
      : p_(pattern), n_(path), segmentMatches_(segmentMatches), states_((p_.size() + 1) * (n_.size() + 1), kUnseen) {}

  bool match(size_t p, size_t n) {
    std::int8_t& state = states_[p * (n_.size() + 1) + n];
    if (state != kUnseen) return state == kTrue;
    state = kEntered;
    bool result;
    if (p == p_.size()) {
      result = n == n_.size();
    } else if (p_[p] == kDoubleStar) {
      result = match(p + 1, n) || (n < n_.size() && match(p, n + 1));
    } else {
      result = n < n_.size() && segmentMatches_(p_[p], n_[n]) && match(p + 1, n + 1);
    }
    state = result ? kTrue : kFalse;
    return result;
  }

 private:
  // Every step moves p or n forward, so a state still being computed is never asked again;
  // kEntered only records that it was.
  static constexpr std::int8_t kUnseen = -1, kEntered = 2, kFalse = 0, kTrue = 1;

  const std::vector<std::string_view>& p_;
  const std::vector<std::string_view>& n_;
  const SegmentMatcher& segmentMatches_;
  std::vector<std::int8_t> states_;
};

}  // namespace

const base::Error& errBadPattern() {
  static const base::Error kError = base::Error::make("syntax error in pattern");
  return kError;
}

base::Status validateSegmentGlob(std::string_view g) {
  size_t i = 0;
  while (i < g.size()) {
    switch (g[i]) {
      case '\\':
        if (i + 1 >= g.size()) return base::fail(errBadPattern());
        i += 1 + charAt(g, i + 1).len;
        break;
      case '[': {
        size_t end;
        bool in;
        if (!scanSet(g, i, nullptr, end, in)) return base::fail(errBadPattern());
        i = end;
        break;
      }
      default:
        i += charAt(g, i).len;
        break;
    }
  }
  return {};
}

bool segmentGlobMatches(std::string_view g, std::string_view name) {
  if (!validateSegmentGlob(g)) return false;
  // Every element but "*" takes exactly one character, so on a mismatch it is enough to let the
  // last "*" seen take one more character and resume after it: earlier stars never need to
  // give back what they took. This keeps the cost at |glob|·|name| however many stars there are.
  constexpr size_t kNpos = std::string_view::npos;
  size_t pi = 0, ni = 0;
  size_t starP = kNpos, starN = 0;
  for (;;) {
    if (pi < g.size() && g[pi] == '*') {
      while (pi < g.size() && g[pi] == '*') ++pi;
      if (pi == g.size()) return true;
      starP = pi;
      starN = ni;
      continue;
    }
    if (pi == g.size() && ni == name.size()) return true;
    size_t p2 = pi, n2 = ni;
    if (pi < g.size() && matchOne(g, p2, name, n2)) {
      pi = p2;
      ni = n2;
      continue;
    }
    if (starP == kNpos || starN >= name.size()) return false;
    starN += charAt(name, starN).len;
    pi = starP;
    ni = starN;
  }
}

base::Result<std::vector<std::string>> normalizeUploadExcludes(const std::vector<std::string>& raw) {
  return normalizeFilterPatterns(raw, "exclude");
}

base::Result<std::vector<std::string>> normalizeFilterPatterns(const std::vector<std::string>& raw,
                                                               std::string_view kind) {
  std::vector<std::string> out;
  out.reserve(raw.size());
  std::vector<std::string_view> segments;
  for (std::string_view value : raw) {
    if (value.starts_with("./")) value.remove_prefix(2);
    value = trimSlashes(value);
    if (value.empty()) return base::fail(fmt::format("{} pattern cannot be empty", kind));
    splitSlash(value, segments);
    for (std::string_view segment : segments) {
      if (segment == kDoubleStar) continue;
      if (auto ok = validateSegmentGlob(segment); !ok) {
        return base::fail(base::wrap(fmt::format("invalid {} pattern {}", kind, base::quote(value)), ok.error()));
      }
    }
    out.emplace_back(value);
  }
  return out;
}

bool matchesUploadExclude(std::string_view relativePath, const std::vector<std::string>& patterns) {
  std::string_view path = trimSlashes(relativePath);
  std::string_view baseName = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  std::vector<std::string_view> pathSegments, patternSegments;
  for (std::string_view pattern : patterns) {
    if (pattern.find('/') == std::string_view::npos) {
      if (segmentGlobMatches(pattern, baseName)) return true;
      continue;
    }
    if (pathSegments.empty()) splitSlash(path, pathSegments);
    splitSlash(pattern, patternSegments);
    if (matchUploadPathSegments(patternSegments, pathSegments)) return true;
  }
  return false;
}

bool matchesUploadPattern(std::string_view relativePath, std::string_view pattern) {
  std::string_view path = trimSlashes(relativePath);
  if (pattern.find('/') == std::string_view::npos) return segmentGlobMatches(pattern, path.substr(path.rfind('/') + 1));
  std::vector<std::string_view> pathSegments, patternSegments;
  splitSlash(path, pathSegments);
  splitSlash(pattern, patternSegments);
  return matchUploadPathSegments(patternSegments, pathSegments);
}

bool matchUploadPathSegments(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path,
                             const SegmentMatcher& segmentMatches) {
  return SegmentMatch(pattern, path, segmentMatches).match(0, 0);
}

bool matchUploadPathSegments(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path) {
  static const SegmentMatcher kGlob = segmentGlobMatches;
  return matchUploadPathSegments(pattern, path, kGlob);
}

}  // namespace netdrift::transfer
