#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/utf8.h"

namespace netdrift::base {

namespace {
const char* typeName(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::string:
      return "string";
    case JSON::value_t::boolean:
      return "bool";
    case JSON::value_t::object:
      return "object";
    case JSON::value_t::array:
      return "array";
    case JSON::value_t::null:
      return "null";
    default:
      return "number";
  }
}

Error typeError(const JSON& v, std::string_view key, std::string_view want) {
  return Error::make(jsonFieldTypeText(typeName(v), key, want));
}
}  // namespace

namespace {
// The names of JSON's and the records' value types in the program's words.
std::string_view typeWords(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kWords[] = {
      {"string", "字符串"},
      {"number", "数字"},
      {"bool", "布尔值"},
      {"boolean", "布尔值"},
      {"object", "对象"},
      {"array", "数组"},
      {"null", "null"},
      {"int", "整数"},
      {"int64", "整数"},
      {"float64", "数字"},
      {"time", "时间"},
      {"value", "值"},
      {"File", "文件记录"},
      {"array of entries", "条目数组"},
      {"list answer", "列表回答"},
  };
  for (const auto& [english, words] : kWords)
    if (english == name) return words;
  return name;
}
}  // namespace

std::string jsonFieldTypeText(std::string_view got, std::string_view key, std::string_view want) {
  return fmt::format("JSON 字段 {} 的类型不对：应为{}，实为{}", key, typeWords(want), typeWords(got));
}

Error describedJSONError(std::string_view subject, const Error& parseError) {
  return wrapText(std::string(subject) + parseError.message(), parseError);
}

namespace {
constexpr const char* kIncomplete = "不是有效的 JSON：文本不完整";
}  // namespace

Result<JSON> parseJSON(std::string_view text) {
  if (trimSpace(text).empty()) return fail(kIncomplete);
  // Invalid UTF-8 inside a string reads as U+FFFD rather than failing the document; outside a
  // string the replacement is as much a syntax error as the byte it replaces.
  std::string fixed;
  if (!validUTF8(text)) {
    fixed = replaceInvalidUTF8(text);
    text = fixed;
  }
  try {
    return JSON::parse(text.begin(), text.end());
  } catch (const JSON::parse_error& e) {
    // The position is one past the input when the document stopped short (mid-literal too).
    if (e.byte > text.size()) return fail(kIncomplete);
    return fail(fmt::format("不是有效的 JSON：第 {} 字节处有误", e.byte));
  } catch (const JSON::exception&) {  // a number too large for a double, and the like
    return fail("不是有效的 JSON：数值超出范围");
  }
}

namespace {
// An ASCII character that a JSON string holds without an escape.
bool writtenAsIs(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void writeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Characters written as they are go out in one append per run.
    size_t run = i;
    while (run < s.size() && writtenAsIs(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // <, > and & are escaped so that the text is safe to embed in HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t n = decodeRune(s.substr(i), r);
    if (n == 0) {
      out += "\\ufffd";  // each invalid byte on its own, as a decoder resynchronising would
      ++i;
      continue;
    }
    // Line and paragraph separators end a line in JavaScript source.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// The shortest form that reads back to the same double: plain decimal from 1e-6 up to 1e21,
// exponent form outside it with a single-digit negative exponent not padded ("1e-7").
void writeDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {  // JSON has no spelling for these
    out += "null";
    return;
  }
  char buf[64];
  double abs = std::fabs(v);
  // Zero is kept out of the exponent form explicitly, since it is also below 1e-6.
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // No precision is passed, which makes to_chars choose the fewest digits that round-trip. The
  // longest fixed form stays well inside 64 bytes, because magnitudes from 1e21 up and below 1e-6
  // take the exponent form.
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  size_t n = s.size();
  // to_chars pads the exponent to two digits. For "1e-07" n is 5, so the test sees 'e', '-' and
  // '0' at positions 1 to 3 and erases position 3, giving "1e-7". "1e-10" and "1e+21" do not match
  // and stay as they are.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  out += s;
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

void writeValue(std::string& out, const OrderedJSON& v, int indent, int depth) {
  switch (v.type()) {
    case OrderedJSON::value_t::null:
    case OrderedJSON::value_t::discarded:
    case OrderedJSON::value_t::binary:
      out += "null";
      return;
    case OrderedJSON::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case OrderedJSON::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case OrderedJSON::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case OrderedJSON::value_t::number_float:
      writeDouble(out, v.get<double>());
      return;
    case OrderedJSON::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case OrderedJSON::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        writeValue(out, item, indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += ']';
      return;
    }
    case OrderedJSON::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        writeString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        writeValue(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += '}';
      return;
    }
  }
}
}  // namespace

void appendJSONString(std::string& out, std::string_view s) { writeString(out, s); }

// The opening brace is written on construction, and the closing one comes from close(), which the
// caller has to call after the last field. The string is held by reference and must outlive the
// writer.
ObjectWriter::ObjectWriter(std::string& out, int indent, int depth) : out_(out), indent_(indent), depth_(depth) {
  out_ += '{';
}

void ObjectWriter::key(std::string_view k) {
  // Listings write millions of keys: the separator, the indentation and a key that needs no
  // escapes go out in one append.
  const size_t pad = indent_ >= 0 ? static_cast<size_t>(indent_) * static_cast<size_t>(depth_ + 1) : 0;
  char buf[160];
  // The 6 covers the comma, line feed, two quotes, colon and blank that can surround the key. With
  // indent 2 at depth 0 the padding is 2, so keys of up to 152 bytes fit; longer keys, or ones
  // needing escapes, take the slower path below with the same result.
  if (pad + k.size() + 6 <= sizeof buf &&
      std::all_of(k.begin(), k.end(), [](char c) { return writtenAsIs(static_cast<unsigned char>(c)); })) {
    size_t n = 0;
    if (!first_) buf[n++] = ',';
    if (indent_ >= 0) {
      buf[n++] = '\n';
      std::memset(buf + n, ' ', pad);
      n += pad;
    }
    buf[n++] = '"';
    std::memcpy(buf + n, k.data(), k.size());
    n += k.size();
    buf[n++] = '"';
    buf[n++] = ':';
    if (indent_ >= 0) buf[n++] = ' ';
    out_.append(buf, n);
    first_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
  if (indent_ >= 0) newline(out_, indent_, depth_ + 1);
  writeString(out_, k);
  out_ += indent_ >= 0 ? ": " : ":";
}

void ObjectWriter::field(std::string_view k, std::string_view value) {
  key(k);
  writeString(out_, value);
}

void ObjectWriter::field(std::string_view k, std::int64_t value) {
  key(k);
  char buf[24];
  // The longest int64 is 20 characters with its sign, so the conversion cannot run out of room.
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, end);
}

void ObjectWriter::close() {
  // An object without fields closes as {} on one line, matching what writeValue does for an empty
  // object.
  if (!first_ && indent_ >= 0) newline(out_, indent_, depth_);
  out_ += '}';
}

std::string encodeJSON(const OrderedJSON& value, int indent) {
  std::string out;
  writeValue(out, value, indent, 0);
  return out;
}

const JSON* findKey(const JSON& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (equalFold(it.key(), key)) return &*it;
  return nullptr;
}

Status readField(const JSON& object, std::string_view key, std::string& out) {
  const JSON* v = findKey(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

Status readField(const JSON& object, std::string_view key, std::int64_t& out) {
  const JSON* v = findKey(object, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return fail(typeError(*v, key, "int64"));
    out = v->get<std::int64_t>();
    return {};
  }
  return fail(typeError(*v, key, "int64"));
}

Status readField(const JSON& object, std::string_view key, int& out) {
  std::int64_t wide = out;
  if (auto st = readField(object, key, wide); !st) return st;
  if (wide < INT32_MIN || wide > INT32_MAX) return fail(typeError(*findKey(object, key), key, "int"));
  out = static_cast<int>(wide);
  return {};
}

Status readField(const JSON& object, std::string_view key, bool& out) {
  const JSON* v = findKey(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return fail(typeError(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

Status readField(const JSON& object, std::string_view key, double& out) {
  const JSON* v = findKey(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return fail(typeError(*v, key, "float64"));
  out = v->get<double>();
  return {};
}

Status readField(const JSON& object, std::string_view key, Time& out) {
  const JSON* v = findKey(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(*v, key, "time"));
  auto t = Time::parseRFC3339(v->get<std::string>());
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

Status expectObject(const JSON& value, std::string_view what) {
  if (value.is_object() || value.is_null()) return {};
  return fail(fmt::format("JSON 的类型不对：{} 应为对象，实为{}", what, typeWords(typeName(value))));
}

}  // namespace netdrift::base
