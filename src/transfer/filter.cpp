/*
 * Decides whether a transfer takes a path, and names the command-line flag behind a refusal.
 * Ordered include and exclude rules judge the path first; size and time limits are then applied to
 * files that pass. The verdict methods only read the rules and limits set when the filter is
 * built.
 */
#include "transfer/filter.h"

#include "transfer/upload_exclude.h"

namespace netdrift::transfer {

base::Result<Filter> Filter::make(const std::vector<FilterRule>& rules, const FilterLimits& limits) {
  Filter f;
  f.limits_ = limits;
  f.rules_.reserve(rules.size());
  for (const FilterRule& rule : rules) {
    auto normalised = normalizeFilterPatterns({rule.pattern}, rule.include ? "include" : "exclude");
    // One bad pattern fails the whole filter, so no rule is silently dropped.
    if (!normalised) return base::fail(normalised.error());
    f.rules_.push_back({rule.include, std::move(normalised->front())});
    f.anyInclude_ = f.anyInclude_ || rule.include;
  }
  return f;
}

// Patterns are stored as given, without the normalising that make() does, so they must already be
// in the form matchesUploadPattern expects.
Filter Filter::excluding(const std::vector<std::string>& patterns) {
  Filter f;
  f.rules_.reserve(patterns.size());
  for (const std::string& p : patterns) f.rules_.push_back({false, p});
  return f;
}

FilterVerdict Filter::pathVerdict(std::string_view relativePath, bool isDirectory) const {
  // The first matching rule decides, so an include placed before an exclude that matches the same
  // path admits it.
  for (const FilterRule& rule : rules_) {
    if (matchesUploadPattern(relativePath, rule.pattern))
      return rule.include ? FilterVerdict::Admitted : FilterVerdict::Excluded;
  }
  // A directory that no rule names may still hold files that an include rule takes.
  if (anyInclude_ && !isDirectory) return FilterVerdict::NotIncluded;
  return FilterVerdict::Admitted;
}

// Bounds are inclusive: a minimum of 100 admits 100 bytes and refuses 99. The first limit broken
// gives the verdict.
FilterVerdict Filter::fileVerdict(std::int64_t size, std::int64_t modTime) const {
  if (limits_.minSize && size < *limits_.minSize) return FilterVerdict::TooSmall;
  if (limits_.maxSize && size > *limits_.maxSize) return FilterVerdict::TooLarge;
  if (limits_.modifiedFrom && modTime < *limits_.modifiedFrom) return FilterVerdict::TooOld;
  if (limits_.modifiedTo && modTime > *limits_.modifiedTo) return FilterVerdict::TooNew;
  return FilterVerdict::Admitted;
}

FilterVerdict Filter::verdict(std::string_view relativePath, bool isDirectory, std::int64_t size,
                              std::int64_t modTime) const {
  const FilterVerdict byPath = pathVerdict(relativePath, isDirectory);
  if (byPath != FilterVerdict::Admitted || isDirectory) return byPath;
  return fileVerdict(size, modTime);
}

std::string_view filterFlagOf(FilterVerdict verdict) {
  switch (verdict) {
    case FilterVerdict::Admitted:
      return {};
    case FilterVerdict::Excluded:
      return "--exclude";
    case FilterVerdict::NotIncluded:
      return "--include";
    case FilterVerdict::TooSmall:
      return "--min-size";
    case FilterVerdict::TooLarge:
      return "--max-size";
    // Age runs against time: a modTime below modifiedFrom means the file exceeds the maximum age.
    case FilterVerdict::TooOld:
      return "--max-age";
    case FilterVerdict::TooNew:
      return "--min-age";
  }
  return {};
}

}  // namespace netdrift::transfer
