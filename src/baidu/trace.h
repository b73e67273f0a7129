// The client's lines in the verbose log (base/log.h): one for each call tried again and one for
// each renewal of the tokens. A call is named by its method, its endpoint's path and the API
// method it asks for, never by its query, which carries the access token; the failures named
// are the client's own error texts, which carry no secret.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"

namespace netdrift::baidu {

// "GET /rest/2.0/xpan/file (list)" for a call of `endpoint` with these query values.
std::string callName(std::string_view method, std::string_view endpoint, const base::Values* query);

// Attempt `attempt` (from 0) of `call` failed with `failure`; the next follows after `pause`.
void traceRetry(std::string_view call, int attempt, std::string_view failure, std::chrono::milliseconds pause);

// A new token pair is in force until `expiresAt`: obtained from the service, or taken over from
// the configuration file where another process had stored it.
void traceRenewed(const base::Time& expiresAt);
void traceAdopted(const base::Time& expiresAt);
// A renewal failed; calls that need the token fail with `err`.
void traceRenewalFailed(const base::Error& err);

}  // namespace netdrift::baidu
