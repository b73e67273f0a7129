// libcurl's result codes in the program's language, in place of libcurl's English texts.
#pragma once

#include <curl/curl.h>

#include <string>

namespace netdrift::base {

std::string curlEasyText(CURLcode code);
std::string curlMultiText(CURLMcode code);
std::string curlURLText(CURLUcode code);

}  // namespace netdrift::base
