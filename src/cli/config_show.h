// config --show: the configuration file's values as the program reads them, with the secret
// and the tokens shown only as set or not.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/command.h"
#include "config/config.h"

namespace netdrift::cli {

// The lines --show prints for a loaded record, "key: value" each, under the file's own keys.
std::string shownConfig(const config::Config& cfg);

// The run of `config --show` for the file at `path`: changes nothing, so any other flag of `self`
// given with it is refused.
base::Status showConfig(const Command& self, const std::string& path);

}  // namespace netdrift::cli
