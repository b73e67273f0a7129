// serve's line in the verbose log (base/log.h): one for each request that the service's side
// could not answer.
#pragma once

#include "base/error.h"
#include "httpd/server.h"

namespace netdrift::serve {

// The request `r` was answered with `status` because of `err`.
void traceFailure(const httpd::Request& r, int status, const base::Error& err);

}  // namespace netdrift::serve
