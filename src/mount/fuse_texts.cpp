#include "mount/fuse_texts.h"

#include <cstring>
#include <utility>

#include "base/error.h"

namespace netdrift::mount {

namespace {
// What libfuse's lines begin with, and what they say.
constexpr std::pair<std::string_view, std::string_view> kLines[] = {
    {"bad mount point", "挂载点无效"},
    {"mountpoint is not empty", "挂载点不是空目录"},
    {"device not found", "找不到 FUSE 设备：请先运行 modprobe fuse"},
    {"failed to open", "无法打开 FUSE 设备"},
    {"mount failed", "挂载失败"},
    {"unknown option", "挂载选项无效"},
    {"failed to exec", "无法运行 fusermount3"},
};

// The error number whose strerror text ends the line ("...: Permission denied"), or 0.
int trailingErrno(std::string_view line) {
  const auto colon = line.rfind(": ");
  if (colon == std::string_view::npos) return 0;
  const std::string_view reason = line.substr(colon + 2);
  for (int n = 1; n < 200; ++n)
    if (reason == std::strerror(n)) return n;
  return 0;
}
}  // namespace

std::string fuseLogText(std::string_view line) {
  std::string text = "FUSE 挂载失败";
  for (const auto& [start, words] : kLines) {
    if (line.substr(0, start.size()) == start) {
      text = std::string(words);
      break;
    }
  }
  if (const int n = trailingErrno(line); n != 0) text += "：" + base::errnoText(n);
  return text;
}

}  // namespace netdrift::mount
