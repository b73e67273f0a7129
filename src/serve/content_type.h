// What a file answer tells a client about its body: the media type a browser needs to show it
// rather than guess, and the header that asks to save it under its own name.
#pragma once

#include <string>
#include <string_view>

namespace netdrift::serve {

// The media type for a file name's extension (compared without case); text types carry
// "; charset=utf-8", since the service keeps bytes and its users write UTF-8. An unknown or
// missing extension is "application/octet-stream".
std::string contentTypeFor(std::string_view name);

// "attachment" with the name as RFC 6266 writes it: an ASCII `filename` for old clients, with
// quotes and backslashes escaped and every other byte outside printable ASCII replaced by "_",
// then `filename*=UTF-8''` with the name percent-encoded, which clients that know it prefer.
std::string attachmentDisposition(std::string_view name);

}  // namespace netdrift::serve
