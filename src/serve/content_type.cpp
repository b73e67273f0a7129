/*
 * Turns a file name into the two response headers that depend on it. One function looks up the
 * text after the last dot in a fixed table and adds a charset to types that are text; the other
 * writes the name twice in a single pass, once as quoted ASCII and once percent-encoded. Both work
 * from the name alone and keep no state between calls.
 */
#include "serve/content_type.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace netdrift::serve {

namespace {

constexpr std::string_view kUnknown = "application/octet-stream";

// Extensions in lower case, sorted by nothing: the table is short enough to walk.
constexpr std::array<std::pair<std::string_view, std::string_view>, 58> kTypes{{
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"srt", "application/x-subrip"},
    {"vtt", "text/vtt"},
    {"ass", "text/x-ssa"},
    {"ssa", "text/x-ssa"},
    {"pdf", "application/pdf"},
    {"epub", "application/epub+zip"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"heic", "image/heic"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"ts", "video/mp2t"},
    {"m2ts", "video/mp2t"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"wmv", "video/x-ms-wmv"},
    {"flv", "video/x-flv"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"bz2", "application/x-bzip2"},
    {"xz", "application/x-xz"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
}};

// The prefix covers every "text/" type of the table; the four spelled out are text as well, but
// registered under other major types, so they would otherwise go out without a charset.
bool isTextual(std::string_view type) {
  return type.substr(0, 5) == "text/" || type == "application/json" || type == "application/xml" ||
         type == "image/svg+xml" || type == "application/x-subrip";
}

// Changes ASCII letters only and ignores the locale, so bytes of a multi-byte character pass
// through untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string contentTypeFor(std::string_view name) {
  // The last dot decides: "a.tar.gz" is looked up as "gz". A name ending in a dot has nothing to
  // look up and gets the unknown type.
  auto dot = name.rfind('.');
  // A name that is all extension (".bashrc") has none.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string(kUnknown);
  std::string ext;
  for (char c : name.substr(dot + 1)) ext.push_back(lower(c));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return isTextual(type) ? fmt::format("{}; charset=utf-8", type) : std::string(type);
  return std::string(kUnknown);
}

std::string attachmentDisposition(std::string_view name) {
  std::string ascii;
  std::string encoded;
  for (char ch : name) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative
    // numbers in the ranges below.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      ascii += '\\';
      ascii += ch;
    } else if (c >= 0x20 && c < 0x7f) {
      ascii += ch;
    } else if ((c & 0xc0) != 0x80) {
      ascii += '_';  // one for each character, not for each byte of it
    }
    // attr-char of RFC 8187: letters, digits and !#$&+-.^_`|~ stay.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos;
    // "%" and "'" are not in the kept set: the first introduces an escape and the second delimits
    // the charset before the name, so both must be encoded.
    if (keep)
      encoded += ch;
    else
      encoded += fmt::format("%{:02X}", c);
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", ascii, encoded);
}

}  // namespace netdrift::serve
