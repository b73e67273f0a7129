// List answers of every shape the reader must survive, built from the input's bytes: the
// "list" key missing, null, of another type, or an array of entries whose names and sizes no
// file system could show. Whatever the shape, a listing that reads as a success held a list,
// and holds no entry with a name that is empty, ".", "..", or has '/' or NUL in it.
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/listing.h"

namespace {

class Bytes {
 public:
  Bytes(const std::uint8_t* data, size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool empty() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string name(Bytes& in) {
  static const char* const kNames[] = {"a", "", ".", "..", "a/b", "/", "x\0y", "中文", "a\\b", "\x01"};
  std::string n = kNames[in.next() % 10];
  if (n == "x") n = std::string("x\0y", 3);
  return n;
}

std::string number(Bytes& in) {
  static const char* const kNumbers[] = {
      "0",   "1",    "-1",   "9223372036854775807", "9223372036854775808", "18446744073709551616", "1e30", "-1e30",
      "1.5", "null", "\"7\""};
  return kNumbers[in.next() % 11];
}

std::string entry(Bytes& in) {
  switch (in.next() % 8) {
    case 0:
      return "null";
    case 1:
      return "[]";
    case 2:
      return "\"x\"";
    default:
      break;
  }
  std::string out = "{";
  const int fields = in.next() % 5;
  for (int i = 0; i < fields; ++i) {
    if (i) out += ',';
    switch (in.next() % 5) {
      case 0:
        out += "\"server_filename\":" + jsonString(name(in));
        break;
      case 1:
        out += "\"path\":" + jsonString("/d/" + name(in));
        break;
      case 2:
        out += "\"size\":" + number(in);
        break;
      case 3:
        out += "\"isdir\":" + number(in);
        break;
      default:
        out += "\"fs_id\":" + number(in);
        break;
    }
  }
  return out + "}";
}

std::string answer(Bytes& in) {
  std::string out = "{\"errno\":";
  out += in.next() % 4 == 0 ? "-9" : "0";
  switch (in.next() % 6) {
    case 0:
      break;  // no list at all
    case 1:
      out += ",\"list\":null";
      break;
    case 2:
      out += ",\"list\":{}";
      break;
    case 3:
      out += ",\"list\":\"[]\"";
      break;
    default: {
      out += ",\"list\":[";
      for (int i = 0; !in.empty() && i < 64; ++i) {
        if (i) out += ',';
        out += entry(in);
      }
      out += "]";
    }
  }
  return out + "}";
}

bool showable(const netdrift::baidu::File& f) {
  const std::string n = f.name();
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace netdrift::baidu;
  Bytes in(data, size);
  const std::string body = answer(in);
  ListAnswerReader reader;
  const APIError err = reader.scan(body);
  if (err.effectiveErrno() == 0 && reader.decode()) {
    if (!reader.listed()) std::abort();
    for (const auto& f : reader.files())
      if (!showable(f)) std::abort();
  }
  std::vector<File> kept;
  std::vector<SkippedEntry> skipped;
  if (ListAnswerReader::parseKept(body, kept, skipped)) {
    for (const auto& f : kept)
      if (!showable(f)) std::abort();
  }
  return 0;
}
