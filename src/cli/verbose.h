// --verbose of the commands that keep running (mount, serve): the log of what goes wrong and
// what is done about it, on standard error.
#pragma once

namespace netdrift::cli {

// The help text of the flag.
inline constexpr const char* kVerboseHelp = "在标准错误上逐行报告失败的操作、重试和令牌更新";

// From now on the log's lines go to standard error, each after the local date and time.
void logToStderr();

}  // namespace netdrift::cli
