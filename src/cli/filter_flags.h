// The filter flags of the tree commands (--include, --exclude, --min-size, --max-size,
// --min-age, --max-age) and the one place where their values become a transfer::Filter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "transfer/filter.h"

namespace netdrift::cli {

class Command;

struct FilterFlags {
  std::vector<std::string> excludes;
  std::vector<std::string> includes;
  std::string minSize, maxSize, minAge, maxAge;

  // Whether any flag beyond --exclude was given.
  bool anyBeyondExclude() const {
    return !includes.empty() || !minSize.empty() || !maxSize.empty() || !minAge.empty() || !maxAge.empty();
  }
};

// Adds the six flags to `cmd`, bound to `flags`. `where` names the tree the patterns are
// relative to ("源目录"); `suffix` ends every help line (as "，需要 -r").
void addFilterFlags(Command& cmd, FilterFlags& flags, const std::string& where, const std::string& suffix = "");
// The five flags beside --exclude, for a command that words its own --exclude.
void addFilterFlagsBesideExclude(Command& cmd, FilterFlags& flags, const std::string& where,
                                 const std::string& suffix = "");

// The filter that the flags ask for. `uses` is the command's flags in command-line order
// (Command::flagUses), which gives the order of the include and exclude rules; `now` (seconds
// since the epoch) is what the ages count back from. The first bad value is the error.
base::Result<transfer::Filter> buildFilter(const FilterFlags& flags, const std::vector<std::string>& uses,
                                           std::int64_t now);

// The reason shown after "跳过 <path>: " for an entry that the filter flag `flag` left out.
std::string filteredText(std::string_view flag);

// A file age as the flags take it: a whole number and a unit, or several such in a row
// ("30m", "2h", "7d", "1h30m"; units s, m, h, d, w), in seconds.
base::Result<std::int64_t> parseAge(std::string_view text);

}  // namespace netdrift::cli
