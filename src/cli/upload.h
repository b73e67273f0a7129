// The upload command's own words for what the tree upload reports.
#pragma once

#include <string>

#include "transfer/upload_path.h"

namespace netdrift::cli {

// The reason shown after "跳过 <path>: " for an entry the upload left out.
std::string uploadSkipText(const transfer::UploadSkip& skip);

}  // namespace netdrift::cli
