// Which entries of a tree a transfer takes: include and exclude patterns tried in the order
// given, the first that matches deciding, and limits on a file's size and modification time.
// Built once from the command's flags; the walkers of every tree command ask it for each entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace netdrift::transfer {

// One typed --include or --exclude value.
struct FilterRule {
  bool include = false;
  std::string pattern;
};

// Bounds that a file must keep to be taken; directories are never held to them. Sizes in bytes,
// times in whole seconds since the epoch; each bound is inclusive.
struct FilterLimits {
  std::optional<std::int64_t> minSize;
  std::optional<std::int64_t> maxSize;
  std::optional<std::int64_t> modifiedFrom;  // not modified before this (--max-age)
  std::optional<std::int64_t> modifiedTo;    // not modified after this (--min-age)
};

// What the filter says of an entry: taken, or the flag that left it out.
enum class FilterVerdict { Admitted, Excluded, NotIncluded, TooSmall, TooLarge, TooOld, TooNew };

class Filter {
 public:
  // Takes everything.
  Filter() = default;

  // The rules in command-line order, their patterns normalised and checked as --exclude's are;
  // the first bad one is the error.
  static base::Result<Filter> make(const std::vector<FilterRule>& rules, const FilterLimits& limits);
  // Only exclude patterns, already normalised.
  static Filter excluding(const std::vector<std::string>& patterns);

  // The whole test of one entry, by its path relative to the tree's root (as the exclude
  // patterns see it), its kind, and for a file its size and modification time.
  bool admits(std::string_view relativePath, bool isDirectory, std::int64_t size, std::int64_t modTime) const {
    return verdict(relativePath, isDirectory, size, modTime) == FilterVerdict::Admitted;
  }
  FilterVerdict verdict(std::string_view relativePath, bool isDirectory, std::int64_t size, std::int64_t modTime) const;

  // The two halves of verdict, for a walk that reads a file's information only after its
  // path was judged: the rules (the first matching one decides; with any include rule, a file
  // that matches none is left out, a directory is still descended), then the limits.
  FilterVerdict pathVerdict(std::string_view relativePath, bool isDirectory) const;
  FilterVerdict fileVerdict(std::int64_t size, std::int64_t modTime) const;

  bool limitsFiles() const { return limits_.minSize || limits_.maxSize || limits_.modifiedFrom || limits_.modifiedTo; }
  const std::vector<FilterRule>& rules() const { return rules_; }
  const FilterLimits& limits() const { return limits_; }

 private:
  std::vector<FilterRule> rules_;  // normalised
  bool anyInclude_ = false;
  FilterLimits limits_;
};

// The flag that left an entry out, as "--max-size"; empty for Admitted.
std::string_view filterFlagOf(FilterVerdict verdict);

}  // namespace netdrift::transfer
