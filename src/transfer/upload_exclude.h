// Exclude patterns of the tree upload: validation of the typed --exclude values and the
// matching of a path relative to the upload's source root, where a whole segment "**" stands
// for any number of path segments. Pure functions: no input or output, no shared state.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace netdrift::transfer {

// The typed values with "./" and surrounding slashes removed, each validated; the first error.
base::Result<std::vector<std::string>> normalizeUploadExcludes(const std::vector<std::string>& raw);

// The same for the values of another pattern flag, whose name (`kind`, as "include") the
// errors give in place of "exclude".
base::Result<std::vector<std::string>> normalizeFilterPatterns(const std::vector<std::string>& raw,
                                                               std::string_view kind);

// True when the one normalised pattern matches the relative path.
bool matchesUploadPattern(std::string_view relativePath, std::string_view pattern);

// True when any of the normalised patterns matches the relative path.
bool matchesUploadExclude(std::string_view relativePath, const std::vector<std::string>& patterns);

// Matches a pattern's segments against a path's segments; "**" takes zero or more segments.
bool matchUploadPathSegments(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path);

// The same rule with the test of one pattern segment against one path segment supplied by the
// caller, so that the number of segment tests can be observed.
using SegmentMatcher = std::function<bool(std::string_view glob, std::string_view name)>;
bool matchUploadPathSegments(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path,
                             const SegmentMatcher& segmentMatches);

// Is, or is wrapped by, every error about a malformed segment glob ("syntax error in pattern").
const base::Error& errBadPattern();

// Checks a whole segment glob (`*`, `?`, `[...]`, `[^...]`, backslash escapes), also the parts
// after one that could never match; fails with ErrBadPattern.
base::Status validateSegmentGlob(std::string_view glob);

// True when the segment glob matches the whole name. Characters are UTF-8 code points; a byte
// that does not start a valid sequence counts as one character that equals only itself and
// lies in no set. A malformed glob matches nothing.
bool segmentGlobMatches(std::string_view glob, std::string_view name);

}  // namespace netdrift::transfer
