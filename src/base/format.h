// The text forms used in messages and on the wire.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace netdrift::base {

// A string in double quotes with backslash escapes for the quote, the backslash and
// non-printable characters; printable non-ASCII stays as it is, invalid bytes become \xNN.
std::string quote(std::string_view s);

// Bytes as lower-case hexadecimal, two characters per byte (digests, random names).
std::string hexString(const unsigned char* bytes, size_t size);

// A double in its shortest round-trip form; exponent form ("1e+06", "3.5e-05") when the
// decimal exponent is below -4 or at least 6; "+Inf", "-Inf" and "NaN" for the specials.
std::string formatNumber(double v);

// Query and form values: a key to its values, kept sorted by key.
using Values = std::map<std::string, std::vector<std::string>>;

// Letters, digits and -_.~ stay; a space becomes "+"; every other byte becomes %XX.
std::string queryEscape(std::string_view s);
// Like queryEscape but a space becomes %20 (for URL paths, "/" kept).
std::string pathEscape(std::string_view s);

// "k=v&k2=v2" with keys sorted and each key's values in order.
std::string encodeValues(const Values& values);
// Parses a query string (decoded by unescapeURL); malformed pairs and pairs holding ';' are skipped.
Values parseQuery(std::string_view query);

// Removes leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view s);

bool equalFold(std::string_view a, std::string_view b);

}  // namespace netdrift::base
