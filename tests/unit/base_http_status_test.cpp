/*
 * Checks the standard phrase statusText gives for some status codes; an unknown code must give an
 * empty string, not a null pointer.
 */
#include <gtest/gtest.h>

#include "base/http_status.h"

namespace netdrift::base {
namespace {

TEST(HTTPStatus, StatusText) {
  EXPECT_STREQ(statusText(200), "OK");
  EXPECT_STREQ(statusText(206), "Partial Content");
  EXPECT_STREQ(statusText(404), "Not Found");
  EXPECT_STREQ(statusText(429), "Too Many Requests");
  EXPECT_STREQ(statusText(503), "Service Unavailable");
  EXPECT_STREQ(statusText(999), "");
}

}  // namespace
}  // namespace netdrift::base
