#include "httpd/exception_text.h"

#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>
#include <new>
#include <system_error>

#include "base/error.h"

namespace netdrift::httpd {

namespace {
std::string boostText(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return base::errnoText(ec.value());
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return "连接提前结束";
  if (ec == http::error::body_limit) return "请求体过大";
  if (ec == http::error::header_limit) return "请求头过大";
  if (ec.category() == boost::system::error_code(http::error::end_of_stream).category()) return "HTTP 请求格式错误";
  return "连接出错";
}
}  // namespace

std::string exceptionText(const std::exception& e) {
  if (const auto* b = dynamic_cast<const boost::system::system_error*>(&e)) return boostText(b->code());
  if (const auto* s = dynamic_cast<const std::system_error*>(&e)) return base::systemErrorText(*s);
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "内存不足";
  return "程序内部错误";
}

}  // namespace netdrift::httpd
