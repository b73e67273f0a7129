// The libraries' texts that reach users, each said in the program's language where it is
// wrapped: the operating system's error numbers, libcurl's codes, JSON parse failures and the
// cancellation.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/context.h"
#include "base/curl_texts.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "support/ports.h"

namespace base = netdrift::base;

TEST(LibraryTexts, ErrorNumbers) {
  // The wording is compared whole, so changing a text in the library means changing its row here.
  struct Case {
    int number;
    const char* want;
  } cases[] = {
      {ENOENT, "文件或目录不存在"},    {ENOSPC, "磁盘空间不足"},     {EACCES, "权限不够"},
      {EEXIST, "文件已存在"},          {ENOTDIR, "不是目录"},        {EISDIR, "是一个目录"},
      {ENOTEMPTY, "目录不为空"},       {EROFS, "只读文件系统"},      {EIO, "输入输出错误"},
      {ECONNREFUSED, "连接被拒绝"},    {EADDRINUSE, "地址已被占用"}, {EXDEV, "不能跨文件系统移动"},
      {ENAMETOOLONG, "文件名过长"},    {EMFILE, "打开的文件过多"},   {EPIPE, "管道已断开"},
      {4095, "系统错误 (errno=4095)"},  // a number without words of its own still names itself
  };
  for (const auto& tc : cases) EXPECT_EQ(base::errnoText(tc.number), tc.want) << tc.number;
  // The operation and the path come first, then the same words the bare number gives.
  EXPECT_EQ(base::osError("open", "/x", ENOENT).message(), "open /x: 文件或目录不存在");
  // The text is chosen from the error's code; the exception's own what() would bring in the C
  // library's wording.
  EXPECT_EQ(base::systemErrorText(std::system_error(EAGAIN, std::generic_category())), "资源暂时不可用，请稍后再试");
}

TEST(LibraryTexts, CurlCodes) {
  struct Case {
    CURLcode code;
    const char* want;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, "无法连接到服务器"},
      {CURLE_COULDNT_RESOLVE_HOST, "无法解析服务器地址"},
      {CURLE_OPERATION_TIMEDOUT, "连接或传输超时"},
      {CURLE_PEER_FAILED_VERIFICATION, "服务器证书验证失败"},
      {CURLE_SSL_CONNECT_ERROR, "TLS 握手失败"},
      {CURLE_GOT_NOTHING, "服务器没有回答"},
      {CURLE_PARTIAL_FILE, "回答不完整，连接提前结束"},
      {CURLE_TOO_MANY_REDIRECTS, "重定向次数过多"},
      {CURLE_RECV_ERROR, "接收数据失败"},
      {CURLE_SEND_ERROR, "发送数据失败"},
      {CURLE_UNSUPPORTED_PROTOCOL, "不支持的网址协议"},
      {CURLE_FTP_WEIRD_227_FORMAT, "网络传输出错 (curl=14)"},
  };
  // The last row has no wording of its own, so it falls back to a general text with the number, 14
  // for that code.
  for (const auto& tc : cases) EXPECT_EQ(base::curlEasyText(tc.code), tc.want) << static_cast<int>(tc.code);
  EXPECT_EQ(base::curlURLText(CURLUE_NO_HOST), "网址缺少主机名");
}

// The real road: a refused connection as the user reads it, behind the request's own prefix.
TEST(LibraryTexts, RefusedConnection) {
  // Nothing may listen on this port when the request goes out, or the connection would not be
  // refused.
  const std::string url = "http://127.0.0.1:" + std::to_string(netdrift::testing::freeLoopbackPort()) + "/x";
  base::HTTPRequest req;
  req.method = "GET";
  req.url = url;
  auto resp = base::HTTPClient::shared().send(base::Context::background(), req);
  ASSERT_FALSE(resp);
  // The method "GET" shows as "Get" in the prefix, followed by the quoted URL.
  EXPECT_EQ(resp.error().message(), "Get \"" + url + "\": 无法连接到服务器");
}

TEST(LibraryTexts, JSONFailures) {
  struct Case {
    const char* text;
    // Positions count bytes from 1: in "{]" the brace is fine and the bracket is byte 2.
    const char* want;
  } cases[] = {
      {"", "不是有效的 JSON：文本不完整"},
      {"{\"a\":", "不是有效的 JSON：文本不完整"},
      {"{]", "不是有效的 JSON：第 2 字节处有误"},
      {"<html>", "不是有效的 JSON：第 1 字节处有误"},
  };
  for (const auto& tc : cases) {
    auto parsed = base::parseJSON(tc.text);
    ASSERT_FALSE(parsed) << tc.text;
    EXPECT_EQ(parsed.error().message(), tc.want) << tc.text;
    // The description is put directly before the message with no separator, so the caller's words
    // must read on into it.
    EXPECT_EQ(base::describedJSONError("服务的回答", parsed.error()).message(), std::string("服务的回答") + tc.want);
  }
  // This text is valid JSON and parses; the failure arises only when "size" is read as an integer
  // and a string is found.
  auto wrongType = base::parseJSON(R"({"size":"12"})");
  ASSERT_TRUE(wrongType);
  // The type of this variable selects the integer reader, and with it the expected type named in
  // the message.
  std::int64_t size = 0;
  auto st = base::readField(*wrongType, "size", size);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "JSON 字段 size 的类型不对：应为整数，实为字符串");
}

TEST(LibraryTexts, Cancellation) {
  auto ctx = base::Context::background().withCancel();
  ctx.cancel();
  // A context that has not ended holds no error, so this is asserted before the message is read
  // through it.
  ASSERT_TRUE(ctx.err());
  EXPECT_EQ(ctx.err()->message(), "已取消");
  EXPECT_EQ(base::errDeadlineExceeded().message(), "已超时");
}
