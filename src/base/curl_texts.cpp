/*
 * Turns libcurl's three kinds of result code into Chinese text, one switch per kind. Each function
 * depends on its argument alone and returns a new string; codes without a wording of their own
 * fall to the default branch, which keeps the number.
 */
#include "base/curl_texts.h"

#include <fmt/format.h>

namespace netdrift::base {

// The three enums number their codes independently, so a code must go to the function for its own
// type.
std::string curlEasyText(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return "成功";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "不支持的网址协议";
    case CURLE_URL_MALFORMAT:
      return "网址格式错误";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "无法解析代理服务器的地址";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "无法解析服务器地址";
    case CURLE_COULDNT_CONNECT:
      return "无法连接到服务器";
    case CURLE_OPERATION_TIMEDOUT:
      return "连接或传输超时";
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS 握手失败";
    // These three share one text: the reader learns that certificate checking failed, not which
    // step of it.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "服务器证书验证失败";
    case CURLE_SEND_ERROR:
      return "发送数据失败";
    case CURLE_RECV_ERROR:
      return "接收数据失败";
    case CURLE_GOT_NOTHING:
      return "服务器没有回答";
    case CURLE_PARTIAL_FILE:
      return "回答不完整，连接提前结束";
    case CURLE_TOO_MANY_REDIRECTS:
      return "重定向次数过多";
    case CURLE_WEIRD_SERVER_REPLY:
      return "服务器的回答格式有误";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "HTTP/2 传输出错";
    case CURLE_OUT_OF_MEMORY:
      return "内存不足";
    // An abort requested by a callback is worded like a failed read of the request body, so the
    // text alone cannot tell them apart.
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
      return "读取请求体失败";
    case CURLE_WRITE_ERROR:
      return "保存回答失败";
    case CURLE_BAD_CONTENT_ENCODING:
      return "无法解码回答的内容编码";
    case CURLE_FAILED_INIT:
      return "无法初始化网络传输";
    default:
      // The number stays in the text so that an unlisted code can still be looked up.
      return fmt::format("网络传输出错 (curl={})", static_cast<int>(code));
  }
}

std::string curlMultiText(CURLMcode code) {
  switch (code) {
    case CURLM_OUT_OF_MEMORY:
      return "内存不足";
    default:
      return fmt::format("网络传输出错 (curlm={})", static_cast<int>(code));
  }
}

// The default here says the URL is malformed, since these codes come from libcurl's URL parser,
// not from a transfer.
std::string curlURLText(CURLUcode code) {
  switch (code) {
    case CURLUE_OUT_OF_MEMORY:
      return "内存不足";
    case CURLUE_UNSUPPORTED_SCHEME:
      return "不支持的网址协议";
    case CURLUE_NO_SCHEME:
      return "网址缺少协议";
    case CURLUE_NO_HOST:
      return "网址缺少主机名";
    case CURLUE_BAD_PORT_NUMBER:
      return "网址的端口号无效";
    default:
      return fmt::format("网址格式错误 (curlu={})", static_cast<int>(code));
  }
}

}  // namespace netdrift::base
