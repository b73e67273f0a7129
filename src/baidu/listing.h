// Reads a list answer ({"errno":0,"list":[{...},...]}) straight into File records, without
// building a document tree first: listing pages are the largest answers the client reads.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "baidu/client.h"

namespace netdrift::baidu {

class ListAnswerReader : public AnswerReader {
 public:
  APIError scan(std::string_view body) override;
  base::Status decode() override;
  std::vector<File>& files() { return files_; }

 private:
  std::vector<File> files_;
  std::optional<base::Error> error_;
};

}  // namespace netdrift::baidu
