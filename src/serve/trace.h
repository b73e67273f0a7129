// serve's lines in the verbose log (base/log.h): one for each request that the service's side
// could not answer, or whose answer it broke off.
#pragma once

#include "base/error.h"
#include "httpd/server.h"

namespace netdrift::serve {

// The request `r` was answered with `status` because of `err`.
void traceFailure(const httpd::Request& r, int status, const base::Error& err);
// The answer to `r` ended short, its headers already sent, because of `err`.
void traceCutShort(const httpd::Request& r, const base::Error& err);

}  // namespace netdrift::serve
