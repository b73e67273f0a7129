// libfuse's log lines, the only word of why a mount failed, in the program's language.
#pragma once

#include <string>
#include <string_view>

namespace netdrift::mount {

// A line as libfuse logs it, without its "fuse: " prefix ("bad mount point `/x': No such file
// or directory") said in Chinese ("挂载点无效：文件或目录不存在").
std::string fuseLogText(std::string_view line);

}  // namespace netdrift::mount
