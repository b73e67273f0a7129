#include "base/json.h"

#include <fmt/format.h>

#include "base/format.h"

namespace netdrift::base {

namespace {
const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

Error typeError(const Json& v, std::string_view key, std::string_view want) {
  return Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", typeName(v), key, want));
}
}  // namespace

Result<Json> parseJSON(std::string_view text) {
  if (trimSpace(text).empty()) return fail("unexpected end of JSON input");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    if (e.byte >= text.size()) return fail("unexpected end of JSON input");
    return fail(fmt::format("invalid JSON at offset {}", e.byte));
  }
}

std::string encodeJSON(const OrderedJson& value, int indent) {
  std::string raw = value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
  // These characters can only appear inside strings, so replacing them anywhere is safe.
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

const Json* findKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (equalFold(it.key(), key)) return &*it;
  return nullptr;
}

Status readField(const Json& object, std::string_view key, std::string& out) {
  const Json* v = findKey(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

Status readField(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* v = findKey(object, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return fail(typeError(*v, key, "int64"));
    out = v->get<std::int64_t>();
    return {};
  }
  return fail(typeError(*v, key, "int64"));
}

Status readField(const Json& object, std::string_view key, int& out) {
  std::int64_t wide = out;
  if (auto st = readField(object, key, wide); !st) return st;
  if (wide < INT32_MIN || wide > INT32_MAX) return fail(typeError(*findKey(object, key), key, "int"));
  out = static_cast<int>(wide);
  return {};
}

Status readField(const Json& object, std::string_view key, bool& out) {
  const Json* v = findKey(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return fail(typeError(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

Status readField(const Json& object, std::string_view key, double& out) {
  const Json* v = findKey(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return fail(typeError(*v, key, "float64"));
  out = v->get<double>();
  return {};
}

Status readField(const Json& object, std::string_view key, Time& out) {
  const Json* v = findKey(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(*v, key, "time"));
  auto t = Time::parseRFC3339(v->get<std::string>());
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

Status expectObject(const Json& value, std::string_view what) {
  if (value.is_object() || value.is_null()) return {};
  return fail(fmt::format("json: cannot unmarshal {} into {}", typeName(value), what));
}

}  // namespace netdrift::base
