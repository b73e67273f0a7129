// A running emulator and a small HTTP toolkit for the emulator's contract tests: every call goes
// over loopback through the process's HTTP client, as the real client's calls do.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "emulator/emulator.h"
#include "support/eventually.h"

namespace netdrift::emulator {

struct Reply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string effectiveURL;
  base::Error error = base::Error::make("");  // transport failure, when `failed`
  bool failed = false;

  std::string header(std::string_view name) const;
  base::JSON json() const;
  // The effective error number: "errno", else "error_code".
  int errnum() const;
};

class EmulatorTest : public ::testing::Test {
 public:
  void SetUp() override { restart({}); }

  void restart(Options options);

  // `target` is a path with or without a query; `form` becomes an urlencoded body.
  Reply send(const std::string& method, const std::string& target, const base::Values& form = {},
             std::vector<std::pair<std::string, std::string>> headers = {}, const std::string* rawBody = nullptr);
  // An API call with the fixture's access token added to `query`.
  Reply api(const std::string& method, const std::string& path, base::Values query, const base::Values& form = {});
  // The download link of a stored file, with the access token added as the client adds it.
  std::string linkFor(std::int64_t fsID);
  Reply fetch(const std::string& url, const std::string& range = "", const std::string& agent = "pan.baidu.com");
  // precreate, every part through superfile2, create; the create answer.
  Reply upload(const std::string& path, const std::string& content, size_t partSize = 4 << 20,
               const std::string& rtype = "3");
  Reply uploadPart(const std::string& path, const std::string& uploadID, int seq, const std::string& content,
                   std::vector<std::pair<std::string, std::string>> headers = {});
  // A part request with the given body and Content-Type, as it is.
  Reply postPart(const std::string& path, const std::string& uploadID, int seq, const std::string& body,
                 const std::string& contentType, std::vector<std::pair<std::string, std::string>> headers = {});

  std::unique_ptr<Emulator> emu;
  std::string base;
  TokenPair tok;
};

std::string md5Of(std::string_view data);
std::string blockListOf(const std::string& content, size_t partSize);
// The multipart form of one part, as the client frames it.
std::string partForm(const std::string& boundary, const std::string& content);
using netdrift::testing::eventually;
// The names in a local directory (nothing when it is missing).
std::vector<std::string> namesIn(const std::string& dir);

}  // namespace netdrift::emulator
