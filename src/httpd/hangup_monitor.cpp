#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "httpd/server_impl.h"

namespace netdrift::httpd::detail {

HangupMonitor::HangupMonitor() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep_ >= 0 && wake_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
  }
}

HangupMonitor::~HangupMonitor() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (ep_ >= 0) ::close(ep_);
  if (wake_ >= 0) ::close(wake_);
}

std::uint64_t HangupMonitor::watch(int fd, const base::Context& ctx, std::function<void()> onEndOfInput,
                                   std::function<void()> onHangup) {
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    if (ep_ < 0 || wake_ < 0) return 0;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return 0;
      }
    }
    id = nextID_++;
    watched_.emplace(id, Watched{fd, ctx, std::move(onEndOfInput), std::move(onHangup)});
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard lk(mu_);
    watched_.erase(id);
    return 0;
  }
  return id;
}

void HangupMonitor::unwatch(int fd, std::uint64_t id) {
  if (id == 0) return;
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lk(mu_);
  watched_.erase(id);
}

void HangupMonitor::run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(ep_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t id = events[i].data.u64;
      if (id == 0) return;
      std::optional<base::Context> gone;
      try {
        {
          std::lock_guard lk(mu_);
          auto it = watched_.find(id);
          if (it == watched_.end()) continue;
          if (events[i].events & (EPOLLERR | EPOLLHUP)) {
            if (it->second.onHangup) it->second.onHangup();
            gone = it->second.ctx;
            watched_.erase(it);
          } else {
            // The end of input alone is no hang-up. After the callback's probe only an error or
            // a hang-up counts (EPOLLERR and EPOLLHUP need not be asked for). Both happen under
            // the lock, so that neither runs after unwatch.
            if (it->second.onEndOfInput) it->second.onEndOfInput();
            epoll_event ev{};
            ev.events = EPOLLONESHOT;
            ev.data.u64 = id;
            ::epoll_ctl(ep_, EPOLL_CTL_MOD, it->second.fd, &ev);
          }
        }
        if (gone) gone->cancel();
      } catch (...) {
        // A callback failed; the monitor goes on serving every other request.
      }
    }
  }
}

}  // namespace netdrift::httpd::detail
