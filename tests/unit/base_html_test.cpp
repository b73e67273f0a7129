#include <gtest/gtest.h>

#include "base/html.h"

namespace netdrift::base {
namespace {

// Service texts end up in pages and attribute values: none of them may open markup or end a
// quoted attribute.
TEST(HTMLEscape, MarkupCharactersOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a=\"b\" & c", "a=&#34;b&#34; &amp; c"},
      {"&amp;", "&amp;amp;"},  // escaped once more, never taken as already escaped
      {"授权 ✓", "授权 ✓"},    // other characters pass untouched
  };
  for (const auto& c : cases) EXPECT_EQ(htmlEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace netdrift::base
