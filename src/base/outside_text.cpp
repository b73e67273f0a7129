#include "base/outside_text.h"

#include <fmt/format.h>

#include <array>

#include "base/format.h"

namespace netdrift::base {

namespace {

constexpr std::string_view kRedacted = "REDACTED";
constexpr std::array<std::string_view, 4> kSecretKeys = {"access_token", "refresh_token", "client_secret", "code"};
constexpr size_t kShortestHeldSecret = 4;

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether a key may start at `at`: at a word's start, which in a percent-encoded address may
// follow an escape such as "%3F" or "%26".
bool keyMayStart(std::string_view s, size_t at) {
  // A key inside a longer word is not a key: "zipcode=1" is left alone because 'p' precedes
  // "code". In "%3Fcode=1" the preceding 'F' is a word byte too, but the next line recognises it
  // as the end of an escape.
  if (at == 0 || !isWordByte(s[at - 1])) return true;
  return at >= 3 && s[at - 3] == '%' && isHexDigit(s[at - 2]) && isHexDigit(s[at - 1]);
}

bool startsWithFold(std::string_view s, size_t at, std::string_view prefix) {
  // `at` must not exceed the size, or the unsigned subtraction would wrap.
  return s.size() - at >= prefix.size() && equalFold(s.substr(at, prefix.size()), prefix);
}

// Skips any of `tokens` (and blanks) at `at` as often as they follow each other.
size_t skipAll(std::string_view s, size_t at, std::initializer_list<std::string_view> tokens) {
  // Goes round again after each match and stops on the first pass that moves nothing, so mixed
  // runs of blanks and quotes are consumed in whatever order they come.
  for (bool moved = true; moved && at < s.size();) {
    moved = false;
    if (s[at] == ' ' || s[at] == '\t') {
      ++at;
      moved = true;
      continue;
    }
    for (auto t : tokens) {
      if (startsWithFold(s, at, t)) {
        at += t.size();
        moved = true;
        break;
      }
    }
  }
  return at;
}

// The separator between a key and its value: "=", ":" or a percent-encoded "=", with the
// quotes of JSON (plain or escaped inside another string) around it. npos when none follows.
size_t valueStart(std::string_view s, size_t afterKey) {
  size_t at = skipAll(s, afterKey, {"\\\"", "\"", "'", "%22"});
  if (at < s.size() && (s[at] == '=' || s[at] == ':'))
    ++at;
  else if (startsWithFold(s, at, "%3D") || startsWithFold(s, at, "%3A"))
    at += 3;
  else
    return std::string_view::npos;
  return skipAll(s, at, {"\\\"", "\"", "'", "%22"});
}

bool endsValue(std::string_view s, size_t at) {
  const char c = s[at];
  if (c == '&' || c == '"' || c == '\'' || c == '\\' || c == ',' || c == ';' || c == '}' || c == ']' || c == ')' ||
      c == '<' || c == '>' || c == '#' || static_cast<unsigned char>(c) <= ' ')
    return true;
  return startsWithFold(s, at, "%26") || startsWithFold(s, at, "%22");
}

// Replaces the values that follow the secret keys.
std::string redactKeyedValues(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (keyMayStart(text, i)) {
      for (auto key : kSecretKeys) {
        if (!startsWithFold(text, i, key)) continue;
        const size_t afterKey = i + key.size();
        // The key must end here as well, so "code_x=1" does not count as "code".
        if (afterKey < text.size() && isWordByte(text[afterKey])) continue;
        const size_t start = valueStart(text, afterKey);
        if (start == std::string_view::npos) continue;
        size_t end = start;
        while (end < text.size() && !endsValue(text, end)) ++end;
        if (end == start) continue;
        // The key, separator and quotes are kept as written; only the value is swapped.
        out.append(text.substr(i, start - i));
        out.append(kRedacted);
        // The byte that ended the value is left for the next round, where it is copied like other
        // text.
        i = end;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

void replaceAll(std::string& text, std::string_view what) {
  // The search resumes behind the inserted word, so a secret that happens to be part of "REDACTED"
  // cannot match its own replacement forever.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + kRedacted.size()))
    text.replace(at, what.size(), kRedacted);
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string escapeControlsExcept(std::string_view text, bool keepLineFeeds) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t control = controlCharacterAt(text, i);
    if (control == 0 || (c == '\n' && keepLineFeeds)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (control == 1) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    }
  }
  return out;
}

}  // namespace

// `i` must be inside the text, as the byte is read without a check.
size_t controlCharacterAt(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;  // U+0080..U+009F
  }
  return 0;
}

std::string redactSecrets(std::string_view text, const std::vector<std::string>& held) {
  std::string out = redactKeyedValues(text);
  for (const auto& secret : held) {
    // This also keeps out empty secrets, which would match at every position and never let
    // replaceAll finish.
    if (secret.size() < kShortestHeldSecret) continue;
    replaceAll(out, secret);
    // An echoed address holds the secret in its query-escaped form, so that form is searched for
    // as well when it differs.
    if (std::string escaped = queryEscape(secret); escaped != secret) replaceAll(out, escaped);
  }
  return out;
}

std::string escapeControls(std::string_view text) { return escapeControlsExcept(text, false); }

std::string escapeControlsKeepingLines(std::string_view text) { return escapeControlsExcept(text, true); }

std::string outsideText(std::string_view text, const std::vector<std::string>& held, size_t limit) {
  // Masking has to precede the cut: a secret sliced at the limit would no longer match and its
  // first part would remain.
  std::string out = escapeControls(redactSecrets(text, held));
  if (out.size() <= limit) return out;
  // out[keep] is the first byte dropped. While it is a continuation byte the cut would split a
  // character, so it moves back: a three-byte character at 1023 to 1025 with limit 1024 gives keep
  // 1023. The marker is added on top of the limit.
  size_t keep = limit;
  while (keep > 0 && isContinuationByte(out[keep])) --keep;
  const size_t cut = out.size() - keep;
  out.resize(keep);
  out += fmt::format(" …[{} more bytes cut]", cut);
  return out;
}

}  // namespace netdrift::base
