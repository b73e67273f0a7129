// What an exception caught at the server's edge says, in the program's language: the
// libraries' own texts (Boost's, the standard library's) never reach a log line as they are.
#pragma once

#include <exception>
#include <string>

namespace netdrift::httpd {

std::string exceptionText(const std::exception& e);

}  // namespace netdrift::httpd
