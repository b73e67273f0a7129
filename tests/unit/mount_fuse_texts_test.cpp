// libfuse's reasons for a failed mount, as the user reads them.
#include <gtest/gtest.h>

#include "mount/fuse_texts.h"

// The reason is the text after the last colon, not the first: in the `/a: b' row the path itself
// holds a colon. A known message without a reason gets its fixed text alone, and an unknown one
// the general failure text, with the reason added when there is one.
TEST(FuseTexts, LogLinesInChinese) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"bad mount point `/x': No such file or directory", "挂载点无效：文件或目录不存在"},
      {"bad mount point `/x': Permission denied", "挂载点无效：权限不够"},
      {"bad mount point `/a: b': Transport endpoint is not connected", "挂载点无效：尚未连接"},
      {"mountpoint is not empty", "挂载点不是空目录"},
      {"device not found, try 'modprobe fuse' first", "找不到 FUSE 设备：请先运行 modprobe fuse"},
      {"failed to open /dev/fuse: Operation not permitted", "无法打开 FUSE 设备：不允许的操作"},
      {"mount failed: Device or resource busy", "挂载失败：设备或资源忙"},
      {"unknown option(s): `-o nope'", "挂载选项无效"},
      {"something new: Invalid argument", "FUSE 挂载失败：参数无效"},  // the reason is still told
      {"", "FUSE 挂载失败"},
  };
  for (const auto& tc : cases) EXPECT_EQ(netdrift::mount::fuseLogText(tc.line), tc.want) << tc.line;
}
