/*
 * Cuts a file into byte ranges by its size and connection count, leaving small or
 * single-connection transfers uncut.
 */
#include "transfer/range_policy.h"

#include <algorithm>

namespace netdrift::transfer {

namespace {

std::vector<ByteRange> parallelRanges(std::int64_t size, int connections, std::int64_t chunk) {
  if (connections <= 1 || size < 2 * kMinRange) return {};
  return splitRanges(size, chunk);
}

}  // namespace

std::int64_t rangeChunkSize(std::int64_t size, int connections, std::int64_t minChunk, std::int64_t maxChunk) {
  const std::int64_t pieces = 2 * std::max(connections, 1);
  // Rounded up so that no extra sliver follows: 100 MiB over 4 connections gives 8 ranges of 12.5
  // MiB.
  const std::int64_t even = (size + pieces - 1) / pieces;
  // std::clamp needs ordered bounds, so minChunk wins if maxChunk is smaller.
  return std::clamp(even, minChunk, std::max(minChunk, maxChunk));
}

std::vector<ByteRange> downloadRanges(std::int64_t size, int connections) {
  return parallelRanges(size, connections, rangeChunkSize(size, connections, kMinRange, kMaxDownloadRange));
}

std::vector<ByteRange> catRanges(std::int64_t size, int connections) {
  return parallelRanges(size, connections, kMinRange);
}

}  // namespace netdrift::transfer
