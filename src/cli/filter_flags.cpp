/*
 * Turns the text of the filter flags into a transfer::Filter. The two add functions bind the flags
 * to a FilterFlags; once the command line is parsed, buildFilter reads those strings, converts
 * sizes and ages into numeric limits, puts the include and exclude patterns back into one ordered
 * list, and stops at the first error. Both age bounds count from the same `now`.
 */
#include "cli/filter_flags.h"

#include <fmt/format.h>

#include <limits>

#include "base/time.h"
#include "cache/content_cache.h"
#include "cli/command.h"

namespace netdrift::cli {

namespace {

constexpr std::int64_t kMaxAgeSeconds = std::int64_t{1} << 40;  // some 35,000 years

std::int64_t unitSeconds(char unit) {
  switch (unit) {
    case 's':
      return 1;
    case 'm':
      return 60;
    case 'h':
      return 3600;
    case 'd':
      return 86400;
    case 'w':
      return 7 * 86400;
    default:
      return 0;
  }
}

// A point in time that an age flag names: `now` less a duration, or a time given outright.
base::Result<std::int64_t> cutoff(std::string_view flag, const std::string& value, std::int64_t now) {
  // The duration is tried first because an RFC 3339 time cannot pass as one: parseAge reads the
  // digits of the year, then finds '-' where a unit belongs. With `now` at 1000000, 2h gives
  // 992800.
  if (auto age = parseAge(value)) return now - *age;
  if (auto at = base::Time::parseRFC3339(value)) return at->unix();
  return base::fail(fmt::format("invalid {} {:?}: want a duration such as 30m, 2h or 7d, or an RFC 3339 time", flag,
                                value.substr(0, 40)));
}

base::Result<std::int64_t> sizeBound(std::string_view flag, const std::string& value) {
  auto n = cache::parseSize(value);
  if (!n)
    return base::fail(fmt::format("invalid {} {:?}: want a size such as 512K, 10M or 2G", flag, value.substr(0, 40)));
  return *n;
}

// The include and exclude values interleaved as the command line gave them.
std::vector<transfer::FilterRule> orderedRules(const FilterFlags& flags, const std::vector<std::string>& uses) {
  std::vector<transfer::FilterRule> rules;
  size_t nextInclude = 0, nextExclude = 0;
  // Uses {exclude, include, exclude} with excludes {a, b} and includes {c} give a, c, b. Names of
  // other flags are passed over, and the index tests keep a name without a value left from reading
  // past the end.
  for (const std::string& use : uses) {
    if (use == "include" && nextInclude < flags.includes.size())
      rules.push_back({true, flags.includes[nextInclude++]});
    else if (use == "exclude" && nextExclude < flags.excludes.size())
      rules.push_back({false, flags.excludes[nextExclude++]});
  }
  // Values that no use accounts for (flags set by a caller, not parsed) keep their own order.
  while (nextInclude < flags.includes.size()) rules.push_back({true, flags.includes[nextInclude++]});
  while (nextExclude < flags.excludes.size()) rules.push_back({false, flags.excludes[nextExclude++]});
  return rules;
}

}  // namespace

base::Result<std::int64_t> parseAge(std::string_view text) {
  if (text.empty()) return base::fail("empty duration");
  std::int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    std::int64_t n = 0;
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Tested before each further digit, so n stays below about 1.1e13 and the multiplication
      // cannot overflow, however many digits come.
      if (n > kMaxAgeSeconds) return base::fail("duration too long");
      n = n * 10 + (text[i++] - '0');
    }
    // Rejects a unit without digits ("h") and digits without a unit ("90").
    if (i == start || i == text.size()) return base::fail("want a number and a unit");
    const std::int64_t unit = unitSeconds(text[i++]);
    // Comparing n with the quotient keeps n * unit within the limit. The zero test has to come
    // first, or an unknown unit would divide by zero.
    if (unit == 0 || n > kMaxAgeSeconds / unit) return base::fail("unknown unit or duration too long");
    total += n * unit;
    if (total > kMaxAgeSeconds) return base::fail("duration too long");
  }
  return total;
}

std::string filteredText(std::string_view flag) {
  // --include leaves a file out for matching no pattern, so the general wording, excluded by a
  // rule, would say the opposite.
  if (flag == "--include") return "不匹配任何 --include 规则";
  return fmt::format("已被 {} 规则排除", flag);
}

void addFilterFlags(Command& cmd, FilterFlags& flags, const std::string& where, const std::string& suffix) {
  cmd.stringArrayFlag(flags.excludes, "exclude", 0, "排除" + where + "中的 glob（可重复，支持 **）" + suffix);
  addFilterFlagsBesideExclude(cmd, flags, where, suffix);
}

void addFilterFlagsBesideExclude(Command& cmd, FilterFlags& flags, const std::string& where,
                                 const std::string& suffix) {
  cmd.stringArrayFlag(flags.includes, "include", 0,
                      "只取" + where +
                          "中匹配的 glob（可重复）；与 --exclude 按命令行顺序，先匹配的规则决定；"
                          "给出 --include 时，不匹配任何规则的文件不取，目录仍会进入" +
                          suffix);
  cmd.stringFlag(flags.minSize, "min-size", 0, "只取不小于此大小的文件（如 100K、10M）" + suffix);
  cmd.stringFlag(flags.maxSize, "max-size", 0, "只取不大于此大小的文件（如 100K、10M）" + suffix);
  cmd.stringFlag(flags.maxAge, "max-age", 0, "只取此时长内修改过的文件（如 30m、2h、7d，或 RFC 3339 时间）" + suffix);
  cmd.stringFlag(flags.minAge, "min-age", 0, "只取此时长前修改的文件（如 30m、2h、7d，或 RFC 3339 时间）" + suffix);
}

base::Result<transfer::Filter> buildFilter(const FilterFlags& flags, const std::vector<std::string>& uses,
                                           std::int64_t now) {
  transfer::FilterLimits limits;
  // An empty string counts as a flag not given: its limit stays unset and the crossing checks
  // below skip it.
  if (!flags.minSize.empty()) {
    auto n = sizeBound("--min-size", flags.minSize);
    if (!n) return base::fail(n.error());
    limits.minSize = *n;
  }
  if (!flags.maxSize.empty()) {
    auto n = sizeBound("--max-size", flags.maxSize);
    if (!n) return base::fail(n.error());
    limits.maxSize = *n;
  }
  if (!flags.maxAge.empty()) {
    auto at = cutoff("--max-age", flags.maxAge, now);
    if (!at) return base::fail(at.error());
    // A maximum age is the earliest modification time taken: with `now` at 1000000, 7d sets
    // modifiedFrom to 395200. A minimum age of 1d sets modifiedTo, the latest time, to 913600.
    limits.modifiedFrom = *at;
  }
  if (!flags.minAge.empty()) {
    auto at = cutoff("--min-age", flags.minAge, now);
    if (!at) return base::fail(at.error());
    limits.modifiedTo = *at;
  }
  // Bounds that cross would take nothing at all: more likely two values swapped than a wish.
  if (limits.minSize && limits.maxSize && *limits.minSize > *limits.maxSize)
    return base::fail("--min-size is above --max-size: no file would be taken");
  // Swapped ages show up here: --max-age 1d with --min-age 7d compares 913600 with 395200 for
  // `now` at 1000000. Equal bounds pass.
  if (limits.modifiedFrom && limits.modifiedTo && *limits.modifiedFrom > *limits.modifiedTo)
    return base::fail("--min-age is beyond --max-age: no file would be taken");
  return transfer::Filter::make(orderedRules(flags, uses), limits);
}

}  // namespace netdrift::cli
