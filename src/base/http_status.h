// The standard reason phrases of HTTP status codes.
#pragma once

namespace netdrift::base {

// Standard reason phrase of a status code ("Service Unavailable"), or "" if unknown.
const char* statusText(int code);

}  // namespace netdrift::base
