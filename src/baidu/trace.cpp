/*
 * Words retries and token renewals for the verbose log and passes each finished line to
 * base::logf. callName builds the name of a call, which traceRetry then prints as given, so what
 * must stay out of the log has to be left out when the name is made. Nothing is stored between
 * calls.
 */
#include "baidu/trace.h"

#include "base/log.h"

namespace netdrift::baidu {

namespace {

// When the next attempt is made: "随即", "200 毫秒后", "1 秒后", "1.5 秒后".
std::string whenText(std::chrono::milliseconds pause) {
  if (pause.count() <= 0) return "随即";
  if (pause < std::chrono::seconds(1)) return fmt::format("{} 毫秒后", pause.count());
  // Whole seconds are printed without a decimal: 2000 gives 2, 1500 gives 1.5. One decimal is
  // kept, so 1960 reads as 2.0.
  if (pause.count() % 1000 == 0) return fmt::format("{} 秒后", pause.count() / 1000);
  return fmt::format("{:.1f} 秒后", static_cast<double>(pause.count()) / 1000);
}

std::string localTime(const base::Time& t) { return t.isZero() ? "未知" : t.inLocal().formatDateTime(); }

}  // namespace

std::string callName(std::string_view method, std::string_view endpoint, const base::Values* query) {
  // Every call goes to the one configured host: its path tells the calls apart.
  endpoint = endpoint.substr(0, endpoint.find_first_of("?#"));
  // The query was cut first, so a "://" inside it cannot be taken for the scheme. With a scheme,
  // the path starts at the first slash after the host, or is "/" if there is none.
  if (auto scheme = endpoint.find("://"); scheme != std::string_view::npos) {
    auto path = endpoint.find('/', scheme + 3);
    endpoint = path == std::string_view::npos ? std::string_view("/") : endpoint.substr(path);
  }
  std::string name = fmt::format("{} {}", method, endpoint);
  if (query)
    if (auto it = query->find("method"); it != query->end() && !it->second.empty())
      name += fmt::format(" ({})", it->second.front());
  return name;
}

void traceRetry(std::string_view call, int attempt, std::string_view failure, std::chrono::milliseconds pause) {
  base::logf("重试 {}：第 {} 次尝试失败（{}），{}进行第 {} 次尝试", call, attempt + 1, failure, whenText(pause),
             attempt + 2);
}

void traceRenewed(const base::Time& expiresAt) { base::logf("访问令牌已更新，有效期至 {}", localTime(expiresAt)); }

void traceAdopted(const base::Time& expiresAt) {
  base::logf("访问令牌已由另一进程更新，改用配置文件中的新令牌，有效期至 {}", localTime(expiresAt));
}

void traceRenewalFailed(const base::Error& err) { base::logf("访问令牌更新失败：{}", err.message()); }

}  // namespace netdrift::baidu
