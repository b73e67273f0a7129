// Texts that came from outside the program (the service's answers, a browser's callback) on
// their way into an error: an error page may echo the request, tokens included, and a body
// may be megabytes long or hold escape sequences meant for the user's terminal.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace netdrift::base {

// How much of an outside text an error keeps.
inline constexpr size_t kOutsideTextLimit = 1024;

// The text with the values of access_token, refresh_token, client_secret and code (as query
// or form fields, JSON members, percent-encoded or not) and every occurrence of the `held`
// secrets replaced by "REDACTED". Secrets shorter than four bytes are not searched for.
std::string redactSecrets(std::string_view text, const std::vector<std::string>& held = {});

// The length in bytes of the control character (C0, DEL, or C1 as UTF-8) that starts at
// text[i], or 0 when none does. C1 characters matter because some terminals take them as the
// start of an escape sequence.
size_t controlCharacterAt(std::string_view text, size_t i);

// Control characters (C0, DEL and C1) written as escapes: \n, \r, \t, \xNN and \u00NN.
std::string escapeControls(std::string_view text);

// Escapes control characters other than line feeds, for a message whose lines are meant.
std::string escapeControlsKeepingLines(std::string_view text);

// redactSecrets, then escapeControls, then cut to `limit` bytes (at a character boundary)
// with a marker saying how much was left out.
std::string outsideText(std::string_view text, const std::vector<std::string>& held = {},
                        size_t limit = kOutsideTextLimit);

}  // namespace netdrift::base
