#include "baidu/error_texts.h"

#include <fmt/format.h>

#include <utility>

#include "baidu/types.h"

namespace netdrift::baidu {

namespace {
constexpr std::pair<int, std::string_view> kTexts[] = {
    {2, "参数错误"},
    {-6, "身份验证失败"},
    {-7, "文件名不合法或无权访问"},
    {-8, "目标已存在"},
    {-9, "文件或目录不存在"},
    {kBatchFailed, "批量文件操作失败"},
    {111, "访问令牌已过期"},
    {31034, "请求过于频繁，请稍后再试"},
    {42000, "请求过于频繁，请稍后再试"},
    {31066, "文件不存在"},
    {31190, "找不到要创建的文件"},
    {31299, "第一个分片小于 4 MiB"},
    {31363, "有分片尚未上传，无法创建文件"},
    {31364, "分片超过账号允许的大小"},
};
constexpr int kNoSuchEntry = -9;
}  // namespace

std::optional<std::string_view> errorNumberText(int number, bool ofBatchEntry) {
  if (ofBatchEntry && number == kNoSuchEntry) return "源文件不存在";
  for (const auto& [n, text] : kTexts)
    if (n == number) return text;
  return std::nullopt;
}

base::Error refreshFailure(const base::Error& err) {
  const auto* oauth = base::as<OAuthError>(err);
  if (!oauth || oauth->errorCode != "invalid_grant") return err;
  // The service's own words follow, as they do after an error number's text.
  return base::wrapText(fmt::format("刷新令牌已失效：请运行 netdrift auth ({})", err.message()), err);
}

}  // namespace netdrift::baidu
