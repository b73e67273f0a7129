// JSON on nlohmann::json, read and written the way the service and the file formats expect:
// keys are matched without regard to letter case, unknown keys are ignored, a value of the
// wrong type is an error; output keeps the record's key order and escapes <, > and &.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace netdrift::base {

using JSON = nlohmann::json;
using OrderedJSON = nlohmann::ordered_json;

// Parses a whole document. Errors read like "不是有效的 JSON：文本不完整".
Result<JSON> parseJSON(std::string_view text);
// A parse error of parseJSON said of what was parsed: "服务的回答" gives
// "服务的回答不是有效的 JSON：...".
Error describedJSONError(std::string_view subject, const Error& parseError);
// The text of a value of the wrong JSON type in a record's field.
std::string jsonFieldTypeText(std::string_view got, std::string_view key, std::string_view want);

// Writes compact (indent < 0) or indented by `indent` spaces, with <, >, &, U+2028 and U+2029
// escaped and invalid UTF-8 replaced by U+FFFD.
std::string encodeJSON(const OrderedJSON& value, int indent = -1);

// Appends `s` as a JSON string with the escapes encodeJSON uses.
void appendJSONString(std::string& out, std::string_view s);

// Writes one object member by member in exactly the layout encodeJSON gives, for records
// written in bulk (listings) where building a document first would cost more than the writing.
class ObjectWriter {
 public:
  // `depth` is the nesting level of the object itself; indent < 0 writes compact.
  ObjectWriter(std::string& out, int indent, int depth);
  void field(std::string_view key, std::string_view value);
  void field(std::string_view key, std::int64_t value);
  void close();

 private:
  void key(std::string_view k);
  std::string& out_;
  int indent_, depth_;
  bool first_ = true;
};

// The member whose key equals `key`, else the first that equals it ignoring ASCII case.
const JSON* findKey(const JSON& object, std::string_view key);

// Field readers for records. A missing key or a null leaves `out` unchanged; a value of
// another JSON type is an error naming the key.
Status readField(const JSON& object, std::string_view key, std::string& out);
Status readField(const JSON& object, std::string_view key, std::int64_t& out);
Status readField(const JSON& object, std::string_view key, int& out);
Status readField(const JSON& object, std::string_view key, bool& out);
Status readField(const JSON& object, std::string_view key, double& out);
Status readField(const JSON& object, std::string_view key, Time& out);

// Checks that a document is an object (or null, which reads as an empty record).
Status expectObject(const JSON& value, std::string_view what);

}  // namespace netdrift::base
