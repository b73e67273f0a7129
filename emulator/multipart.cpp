/*
 * Finds where one form field's content lies in a multipart body and returns its offset and length,
 * without copying the content. Both entry points end in locate, which walks the fields from the
 * start of the body and then looks for the delimiter that closes the wanted one. For a body in
 * memory its two views are the same bytes; for a large file they are the first and last window, so
 * the middle is never read.
 */
#include "emulator/multipart.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd_io.h"
#include "base/format.h"

namespace netdrift::emulator {

namespace {

// Whether the part headers name the field `name` on their Content-Disposition line.
bool namesField(std::string_view headers, std::string_view name) {
  std::string wanted = fmt::format("name=\"{}\"", name);
  for (size_t lineStart = 0; lineStart < headers.size();) {
    // The last header line has no CRLF of its own, since the caller cuts the block before the
    // blank line; min then ends it at the end of the block.
    size_t lineEnd = std::min(headers.find("\r\n", lineStart), headers.size());
    std::string_view line = headers.substr(lineStart, lineEnd - lineStart);
    constexpr std::string_view kCd = "content-disposition:";
    if (line.size() > kCd.size() && base::equalFold(line.substr(0, kCd.size()), kCd)) {
      size_t n = line.find(wanted);
      // The character before the match must be a space or semicolon, so that filename="file" does
      // not count as name="file".
      if (n != std::string_view::npos && (n == 0 || line[n - 1] == ' ' || line[n - 1] == ';')) return true;
    }
    lineStart = lineEnd + 2;
  }
  return false;
}

// `head` is the body from its start, `tail` the body from `tailOffset` to its end; for a body
// in memory both are the whole body. Fields are walked in `head`; the delimiter that ends the
// wanted field's content is the first one at or after its start, looked for in `tail`.
std::optional<FieldSpan> locate(std::string_view boundary, std::string_view head, std::string_view tail,
                                std::uint64_t tailOffset, std::string_view name) {
  if (boundary.empty()) return std::nullopt;
  std::string delim = "--" + std::string(boundary);
  // Content ends before the CRLF that precedes a delimiter, so that CRLF belongs to the search
  // text and not to the field.
  std::string next = "\r\n" + delim;
  size_t pos = head.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (head.substr(pos, 2) != "\r\n") return std::nullopt;  // the closing delimiter, or garbage
    pos += 2;
    size_t headersEnd = head.find("\r\n\r\n", pos);
    if (headersEnd == std::string_view::npos) return std::nullopt;
    std::uint64_t start = headersEnd + 4;
    if (namesField(head.substr(pos, headersEnd - pos), name)) {
      // Turns the body offset into an index in tail. With a 10,000,000 byte body and a 65,536 byte
      // window, tailOffset is 9,934,464; content starting at 200 is searched from index 0, and a
      // delimiter at index 65,400 gives a length of 9,999,664.
      size_t from = start > tailOffset ? static_cast<size_t>(start - tailOffset) : 0;
      size_t end = tail.find(next, from);
      if (end == std::string_view::npos) return std::nullopt;
      return FieldSpan{start, tailOffset + end - start};
    }
    size_t end = head.find(next, start);
    if (end == std::string_view::npos) return std::nullopt;
    // Skips only the CRLF, so pos stands on the dashes of the next delimiter, as it does after the
    // first find.
    pos = end + 2;
  }
  return std::nullopt;
}

base::Status preadAll(int fd, char* p, size_t n, std::uint64_t offset) {
  auto got = base::preadFull(fd, p, n, static_cast<off_t>(offset));
  if (!got) return base::fail(fmt::format("read request body: {}", std::strerror(got.error())));
  // A short read means that the file ended early, which is an error here: the zero bytes left in
  // the buffer would otherwise be parsed as body.
  if (*got < n) return base::fail("read request body: file is shorter than the body");
  return {};
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  constexpr std::string_view kType = "multipart/form-data";
  if (contentType.size() < kType.size() || !base::equalFold(contentType.substr(0, kType.size()), kType))
    return std::nullopt;
  size_t b = contentType.find("boundary=");
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view boundary = contentType.substr(b + 9);
  // Parameters after the boundary are cut at the semicolon; without one, find gives npos and
  // substr keeps the rest.
  boundary = base::trimSpace(boundary.substr(0, boundary.find(';')));
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  if (boundary.empty()) return std::nullopt;
  return std::string(boundary);
}

std::optional<FieldSpan> findField(std::string_view boundary, std::string_view body, std::string_view name) {
  return locate(boundary, body, body, 0, name);
}

base::Result<std::optional<FieldSpan>> findFieldInFile(int fd, std::uint64_t size, std::string_view boundary,
                                                       std::string_view name, std::size_t window) {
  // Up to two windows the head and tail would touch or overlap, so the body is read whole, which
  // also lifts the limits on where headers and delimiters may lie.
  if (size <= 2 * static_cast<std::uint64_t>(window)) {
    std::string body(static_cast<size_t>(size), '\0');
    if (auto st = preadAll(fd, body.data(), body.size(), 0); !st) return base::fail(st.error());
    return findField(boundary, body, name);
  }
  std::string head(window, '\0'), tail(window, '\0');
  std::uint64_t tailOffset = size - window;
  if (auto st = preadAll(fd, head.data(), window, 0); !st) return base::fail(st.error());
  if (auto st = preadAll(fd, tail.data(), window, tailOffset); !st) return base::fail(st.error());
  return locate(boundary, head, tail, tailOffset, name);
}

}  // namespace netdrift::emulator
