// Text made safe to place inside HTML markup and attribute values.
#pragma once

#include <string>
#include <string_view>

namespace netdrift::base {

// Escapes &, ', <, > and " as &amp; &#39; &lt; &gt; &#34;.
std::string htmlEscape(std::string_view s);

}  // namespace netdrift::base
