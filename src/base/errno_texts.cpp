// The operating system's error numbers in the program's language.
#include <fmt/format.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace netdrift::base {

namespace {
// Searched from the top by number, so order matters only if two names share a value. On Linux
// EWOULDBLOCK equals EAGAIN and ENOTSUP equals EOPNOTSUPP, so those rows serve both names.
const std::pair<int, std::string_view> kErrnoTexts[] = {
    {EPERM, "不允许的操作"},
    {ENOENT, "文件或目录不存在"},
    {ESRCH, "进程不存在"},
    {EINTR, "系统调用被中断"},
    {EIO, "输入输出错误"},
    {ENXIO, "设备或地址不存在"},
    {E2BIG, "参数列表过长"},
    {EBADF, "文件描述符无效"},
    {ECHILD, "没有子进程"},
    {EAGAIN, "资源暂时不可用，请稍后再试"},
    {ENOMEM, "内存不足"},
    {EACCES, "权限不够"},
    {EFAULT, "地址无效"},
    {EBUSY, "设备或资源忙"},
    {EEXIST, "文件已存在"},
    {EXDEV, "不能跨文件系统移动"},
    {ENODEV, "设备不存在"},
    {ENOTDIR, "不是目录"},
    {EISDIR, "是一个目录"},
    {EINVAL, "参数无效"},
    {ENFILE, "系统打开的文件过多"},
    {EMFILE, "打开的文件过多"},
    {ENOTTY, "不是终端"},
    {ETXTBSY, "文本文件忙"},
    {EFBIG, "文件过大"},
    {ENOSPC, "磁盘空间不足"},
    {ESPIPE, "不能在管道或套接字上定位"},
    {EROFS, "只读文件系统"},
    {EMLINK, "链接过多"},
    {EPIPE, "管道已断开"},
    {ERANGE, "结果超出范围"},
    {EDEADLK, "会造成死锁"},
    {ENAMETOOLONG, "文件名过长"},
    {ENOLCK, "没有可用的锁"},
    {ENOSYS, "功能未实现"},
    {ENOTEMPTY, "目录不为空"},
    {ELOOP, "符号链接层数过多"},
    {ENODATA, "没有数据"},
    {EOVERFLOW, "数值超出数据类型的范围"},
    {EILSEQ, "无效的字符序列"},
    {ENOTSOCK, "不是套接字"},
    {EMSGSIZE, "消息过长"},
    {EPROTONOSUPPORT, "不支持的协议"},
    {EOPNOTSUPP, "不支持的操作"},
    {EAFNOSUPPORT, "不支持的地址族"},
    {EADDRINUSE, "地址已被占用"},
    {EADDRNOTAVAIL, "无法使用所请求的地址"},
    {ENETDOWN, "网络已断开"},
    {ENETUNREACH, "网络不可达"},
    {ECONNABORTED, "连接被中止"},
    {ECONNRESET, "连接被对方重置"},
    {ENOBUFS, "缓冲区空间不足"},
    {EISCONN, "已经连接"},
    {ENOTCONN, "尚未连接"},
    {ETIMEDOUT, "连接超时"},
    {ECONNREFUSED, "连接被拒绝"},
    {EHOSTUNREACH, "主机不可达"},
    {EALREADY, "操作已在进行中"},
    {EINPROGRESS, "操作正在进行中"},
    {ESTALE, "文件句柄已失效"},
    {EDQUOT, "超出磁盘配额"},
    {ECANCELED, "操作已取消"},
};
}  // namespace

// A linear scan that copies the matching text into a new string. The number is passed in rather
// than read from errno, so a caller must save errno before other calls can change it.
std::string errnoText(int err) {
  for (const auto& [number, text] : kErrnoTexts)
    if (number == err) return std::string(text);
  return fmt::format("系统错误 (errno={})", err);
}

// Only the generic and system categories are looked up, as their values are errno numbers here.
// Other categories count on their own: std::io_errc::stream is 1, which the table would report as
// EPERM.
std::string systemErrorText(const std::system_error& e) {
  const auto& category = e.code().category();
  // Categories compare by identity, so equal names would not be enough.
  if (category == std::generic_category() || category == std::system_category()) return errnoText(e.code().value());
  return "程序内部错误";
}

}  // namespace netdrift::base
