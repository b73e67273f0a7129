/*
 * Pins down the exact bytes the JSON encoders write and the messages the parser and field readers
 * give. Most tests walk a table of cases and attach the input to a failed check, so a broken row
 * can be told from its neighbours. Encoding starts from an ordered document or, for bulk records,
 * from a writer that must agree with it byte for byte. Reading goes through parseJSON first, and
 * the parsed document is then handed to readField or expectObject. Output variables are preset to
 * marker values, which shows whether a read touched them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace netdrift::base {
namespace {

TEST(EncodeJSON, IndentedMatchesTwoSpaceMarshalIndent) {
  // The ordered type matters here: the expected text lists the members in the order of the input,
  // "name" before "size" before "list", not alphabetically.
  OrderedJSON v = OrderedJSON::parse(
      R"({"name":"a<b>&c","size":12,"list":[1,2],"empty":{},"none":[],"nested":{"x":null,"y":[{"z":true}]}})");
  EXPECT_EQ(encodeJSON(v, 2),
            "{\n"
            "  \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"size\": 12,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"nested\": {\n"
            "    \"x\": null,\n"
            "    \"y\": [\n"
            "      {\n"
            "        \"z\": true\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  // Without an indent argument the same document comes out with no whitespace at all, and the
  // escapes stay the same.
  EXPECT_EQ(encodeJSON(v), R"({"name":"a\u003cb\u003e\u0026c","size":12,"list":[1,2],"empty":{},"none":[],)"
                           R"("nested":{"x":null,"y":[{"z":true}]}})");
}

TEST(EncodeJSON, TopLevelScalarsAndEmptyContainers) {
  struct Case {
    OrderedJSON in;
    const char* compact;
    const char* indented;
  };
  // Empty containers stay on one line even when indented, so an array holding an empty array
  // breaks only at the outer level: "[\n  []\n]".
  const Case cases[] = {
      {nullptr, "null", "null"},
      {OrderedJSON::object(), "{}", "{}"},
      {OrderedJSON::array(), "[]", "[]"},
      {OrderedJSON::array({OrderedJSON::array()}), "[[]]", "[\n  []\n]"},
      {true, "true", "true"},
      {"s", R"("s")", R"("s")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeJSON(c.in), c.compact);
    EXPECT_EQ(encodeJSON(c.in, 2), c.indented);
  }
}

TEST(EncodeJSON, EscapesStringsForSafeEmbedding) {
  struct Case {
    std::string in;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {"<script>&", R"("\u003cscript\u003e\u0026")", "HTML-significant characters"},
      {"\u2028\u2029", R"("\u2028\u2029")", "JavaScript line terminators"},
      {"\"\\/", R"("\"\\/")", "quote and backslash escaped, slash kept"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", "short escapes"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", "other controls, lower-case hex"},
      {"\x7f", "\"\x7f\"", "DEL is not escaped"},
      {"我的资源 😀", R"("我的资源 😀")", "non-ASCII kept as UTF-8"},
      {"a\xffz", R"("a\ufffdz")", "invalid byte replaced"},
      {"a\xe4\xb8z", R"("a\ufffd\ufffdz")", "each byte of a truncated sequence replaced"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "encoded surrogate replaced byte by byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJSON(OrderedJSON(c.in)), c.want) << c.why;

  OrderedJSON key;
  key["<k>"] = 1;
  EXPECT_EQ(encodeJSON(key), R"({"\u003ck\u003e":1})") << "keys are escaped too";
}

// The writer for bulk records gives the document encoder's bytes, whatever the keys hold.
TEST(ObjectWriter, WritesWhatTheDocumentEncoderWrites) {
  // The keys must differ from one another: a repeated key would be overwritten in doc but written
  // twice by the writer. The last pair covers an empty key with an empty value.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"plain", "v"}, {"a<b>&c", "x\"y"}, {"quote\"back\\slash", "\n"}, {"é\u2028", "\x01"}, {"", ""}};
  for (int indent : {-1, 0, 2, 4}) {
    for (int depth : {0, 1, 3}) {
      std::string out;
      // The writer puts its text into out, which is complete only after close(); the comparison
      // below therefore comes after that call.
      ObjectWriter w(out, indent, depth);
      OrderedJSON doc = OrderedJSON::object();
      for (const auto& [k, v] : members) {
        w.field(k, v);
        doc[k] = v;
      }
      // A number goes through field() as well, and must come out without quotes.
      w.field("n", -42);
      doc["n"] = -42;
      w.close();
      // At depth d the object's members sit d levels further in than at the top.
      std::string want = encodeJSON(doc, indent);
      // The document encoder knows no depth, so the expected text is shifted by hand. Indent 2 at
      // depth 3 puts 6 more spaces after each line break, while the first line gets none. Line
      // breaks inside values are escaped as \n, so the breaks found here are layout.
      if (indent > 0) {
        const std::string pad(static_cast<size_t>(indent * depth), ' ');
        // The search resumes one past the break just handled; resuming at the break itself would
        // find it again forever.
        for (size_t at = want.find('\n'); at != std::string::npos; at = want.find('\n', at + 1))
          want.insert(at + 1, pad);
      }
      EXPECT_EQ(out, want) << "indent " << indent << " depth " << depth;
    }
  }
  std::string empty;
  // An object closed before it got a member is "{}", with no line break, whatever the indent and
  // depth.
  ObjectWriter(empty, 2, 1).close();
  EXPECT_EQ(empty, "{}");
}

TEST(EncodeJSON, WritesNumbersInShortestForm) {
  struct Case {
    OrderedJSON in;
    const char* want;
  };
  // The 64-bit limits must keep their last digit, which a detour through double would lose.
  // Doubles are written plainly from 1e-6 up to 1e20 and with an exponent at 1e-7 and 1e21, and
  // the exponent has no padding zero. NaN and infinity have no JSON form and become null.
  const Case cases[] = {
      {0, "0"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.0, "1"},
      {-0.0, "-0"},
      {3.14, "3.14"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1e-10, "1e-10"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJSON(c.in), c.want);
}

TEST(ParseJSON, EmptyOrTruncatedInputIsUnexpectedEnd) {
  // Each of these could still become valid if more text followed, such as "nul" or "1e";
  // whitespace alone counts as nothing yet.
  for (const char* in : {"", "   ", "\n\t\r ", "{", R"({"a":)", "[1,", R"("abc)", "nul", "1e", "-", R"("a\u12)"}) {
    auto r = parseJSON(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), "不是有效的 JSON：文本不完整") << in;
  }
}

TEST(ParseJSON, RejectsMalformedDocumentsWithoutThrowing) {
  // More text cannot repair these. The last two are well-formed numbers too large for a double,
  // and must be refused instead of turning into infinity.
  for (const char* in : {"x", "{} x", "{\"a\":1,}", "[1 2]", "[1,2]]", "{'a':1}", "1e400", "{\"a\":-1e999}"}) {
    auto r = parseJSON(in);
    ASSERT_FALSE(r) << in;
    EXPECT_NE(r.error().message(), "不是有效的 JSON：文本不完整") << in;
  }
}

TEST(ParseJSON, ReadsInvalidUTF8InStringsAsReplacement) {
  // The literal is split after \xff because the following b is a hex digit and would be taken into
  // the escape. The same holds for \xBD below.
  auto r = parseJSON(
      "{\"name\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["name"],
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(parseJSON("\xff")) << "outside a string it stays a syntax error";
}

class ReadField : public ::testing::Test {
 protected:
  // Unwraps the parse result without looking for an error, so the text must be valid JSON.
  JSON doc(const char* text) { return parseJSON(text).value(); }
};

TEST_F(ReadField, MatchesKeysExactlyFirstThenIgnoringCase) {
  struct Case {
    const char* doc;
    const char* key;
    const char* want;
  };
  // With both "Name" and "name" present the exact spelling wins, whichever comes first. A missing
  // key, a null and a document that is not an object all count as success and leave the output
  // alone.
  const Case cases[] = {
      {R"({"access_token":"x"})", "access_token", "x"},
      {R"({"ACCESS_TOKEN":"x"})", "access_token", "x"},
      {R"({"Access_Token":"x"})", "ACCESS_token", "x"},
      {R"({"Name":"upper","name":"lower"})", "name", "lower"},
      {R"({"name":"lower","Name":"upper"})", "Name", "upper"},
      {R"({"other":"x"})", "name", "unchanged"},
      {R"({"name":null})", "name", "unchanged"},
      {R"([1,2])", "name", "unchanged"},
  };
  for (const auto& c : cases) {
    std::string out = "unchanged";
    ASSERT_TRUE(readField(doc(c.doc), c.key, out)) << c.doc;
    EXPECT_EQ(out, c.want) << c.doc;
  }
}

TEST_F(ReadField, IntegersRejectFractionsAndOutOfRange) {
  struct Case {
    const char* value;
    bool ok;
    std::int64_t want;
  };
  // The spelling of the number decides, not its value: 3.0 and 1e3 are whole but are refused.
  // 9223372036854775808 is one past the signed maximum and must not wrap to a negative number.
  const Case cases[] = {
      {"5", true, 5},
      {"-5", true, -5},
      {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"18446744073709551615", false, 0},
      {"-9223372036854775809", false, 0},
      {"3.5", false, 0},
      {"3.0", false, 0},
      {"1e3", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
      {"[]", false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t out = 77;
    // Doubled braces are literal braces to fmt, so the value 5 gives {"size":5}.
    Status st = readField(doc(fmt::format(R"({{"size":{}}})", c.value).c_str()), "size", out);
    EXPECT_EQ(st.has_value(), c.ok) << c.value;
    EXPECT_EQ(out, c.ok ? c.want : 77) << c.value << ": a failed read leaves the value";
    if (!c.ok) {
      // The message must name the field, so that a reader of it can find the bad value.
      EXPECT_NE(st.error().message().find("size"), std::string::npos) << st.error().message();
    }
  }
}

TEST_F(ReadField, IntIsLimitedTo32Bits) {
  struct Case {
    const char* value;
    bool ok;
    int want;
  };
  // The second pair lies one past each 32-bit limit; those values fit 64 bits, so a reader that
  // merely narrowed them would wrap.
  const Case cases[] = {
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    int out = 9;
    Status st = readField(doc(fmt::format(R"({{"n":{}}})", c.value).c_str()), "n", out);
    EXPECT_EQ(st.has_value(), c.ok) << c.value;
    EXPECT_EQ(out, c.ok ? c.want : 9) << c.value;
  }
  int out = 9;
  EXPECT_TRUE(readField(doc(R"({"m":1})"), "n", out));
  EXPECT_EQ(out, 9) << "missing key leaves the value";
}

TEST_F(ReadField, OtherTypesRequireTheirJSONType) {
  JSON d = doc(R"({"flag":true,"text":"t","num":7,"big":18446744073709551615,"frac":0.25,
                  "when":"2006-01-02T15:04:05-07:00","badwhen":"yesterday","n":null})");
  bool b = false;
  EXPECT_TRUE(readField(d, "FLAG", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(readField(d, "text", b));
  EXPECT_FALSE(readField(d, "num", b));

  double f = 0;
  EXPECT_TRUE(readField(d, "num", f));
  EXPECT_EQ(f, 7.0);
  // An integer above the signed 64-bit range is still readable as a double, rounded to the nearest
  // one, here 2^64.
  EXPECT_TRUE(readField(d, "big", f));
  EXPECT_EQ(f, 18446744073709551615.0);
  EXPECT_TRUE(readField(d, "frac", f));
  EXPECT_EQ(f, 0.25);
  EXPECT_FALSE(readField(d, "text", f));

  std::string s = "keep";
  EXPECT_FALSE(readField(d, "num", s));
  EXPECT_FALSE(readField(d, "flag", s));
  EXPECT_EQ(s, "keep");

  Time t;
  EXPECT_TRUE(readField(d, "when", t));
  EXPECT_EQ(t.unix(), 1136239445);
  EXPECT_EQ(t.offset(), -7 * 3600);
  // Neither an unreadable text nor a number may change the time already held, and a null succeeds
  // without changing it, so the 5 seconds survive all three reads.
  Time untouched = Time::fromUnix(5, 0, 0);
  EXPECT_FALSE(readField(d, "badwhen", untouched));
  EXPECT_FALSE(readField(d, "num", untouched));
  EXPECT_TRUE(readField(d, "n", untouched));
  EXPECT_EQ(untouched.unix(), 5);
}

TEST(ExpectObject, AcceptsObjectOrNull) {
  struct Case {
    const char* text;
    bool ok;
    const char* error;
  };
  // The message carries the caller's name for the value, then the expected and the actual type.
  // The error column is compared only for refused rows.
  const Case cases[] = {
      {"{}", true, ""},
      {"null", true, ""},
      {"[]", false, "JSON 的类型不对：config 应为对象，实为数组"},
      {"5", false, "JSON 的类型不对：config 应为对象，实为数字"},
      {"\"s\"", false, "JSON 的类型不对：config 应为对象，实为字符串"},
  };
  for (const auto& c : cases) {
    Status st = expectObject(parseJSON(c.text).value(), "config");
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace netdrift::base
