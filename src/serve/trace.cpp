#include "serve/trace.h"

#include "base/log.h"

namespace netdrift::serve {

void traceFailure(const httpd::Request& r, int status, const base::Error& err) {
  // The path only: the query is the client's, and may hold what it would not want in a log.
  base::logf("HTTP 服务 {} {} 失败，答复 {}：{}", r.method, r.path, status, err.message());
}

void traceCutShort(const httpd::Request& r, const base::Error& err) {
  base::logf("HTTP 服务 {} {} 的应答中断：{}", r.method, r.path, err.message());
}

}  // namespace netdrift::serve
