// The program's words for the service's error numbers.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace netdrift::baidu {

// The batch file operation's own number: the answer as a whole failed, and each entry of its
// "info" says why it did.
inline constexpr int kBatchFailed = 12;

// What the error number means, in the program's language; nothing for a number without a text
// of its own. `ofBatchEntry` is set for the number of one entry of a batch operation, whose
// missing path is always its source.
std::optional<std::string_view> errorNumberText(int number, bool ofBatchEntry = false);

// A refresh that failed: a spent refresh token (the token endpoint's invalid_grant) says what
// to do; the OAuth error stays recognisable beneath.
base::Error refreshFailure(const base::Error& err);

}  // namespace netdrift::baidu
