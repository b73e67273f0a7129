// The upload command's words for each reason the tree upload leaves an entry out: the text after
// "跳过 <path>: " on standard error, which scripts and users read.
#include <gtest/gtest.h>

#include "cli/upload.h"

namespace netdrift::cli {
namespace {

using transfer::SkipReason;

TEST(UploadSkipText, Table) {
  struct Case {
    transfer::UploadSkip skip;
    const char* want;
    const char* why;
  } cases[] = {
      {{SkipReason::Excluded, ""}, "已被 --exclude 规则排除", "a pattern matched"},
      {{SkipReason::SymbolicLink, ""}, "符号链接不会被跟随", "links are never followed"},
      {{SkipReason::Unreadable, "lstat /s/x: permission denied"},
       "无法读取: lstat /s/x: permission denied",
       "the walk's error follows the words"},
      {{SkipReason::NoInformation, "lstat: denied"}, "无法读取文件信息: lstat: denied", "the error follows the words"},
      {{SkipReason::UnsupportedType, "p---------"},
       "不支持的本地文件类型 p---------",
       "the mode string follows a space, no colon"},
      {{SkipReason::EmptyFile, ""}, "百度开放 API 不支持空文件", "the service takes no empty files"},
      {{SkipReason::Filtered, "--max-age"}, "已被 --max-age 规则排除", "a limit names its flag"},
      {{SkipReason::Filtered, "--include"}, "不匹配任何 --include 规则", "no include rule took it"},
  };
  for (const auto& c : cases) EXPECT_EQ(uploadSkipText(c.skip), c.want) << c.why;
}

}  // namespace
}  // namespace netdrift::cli
