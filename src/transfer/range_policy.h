// How many connections a transfer of one file may use and how the file is cut into byte ranges
// for them: `download`, `cat --connections` and the mount's downloads all follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transfer/ranged.h"

namespace netdrift::transfer {

// The most connections a command may ask for.
inline constexpr int kMaxConnections = 16;
// The connections of one file's transfer through the mount: a read-ahead stream's, or the
// download of its content into a staging file.
inline constexpr int kMountConnections = 4;

// A download is cut into ranges of 4 to 64 MiB (about two per connection); `cat` keeps its
// ranges at 4 MiB, since it holds up to two of them per connection in memory while they wait
// for their turn on standard output, and the one being written: 8 connections hold at most
// 68 MiB.
inline constexpr std::int64_t kMinRange = std::int64_t{4} << 20;
inline constexpr std::int64_t kMaxDownloadRange = std::int64_t{64} << 20;
inline constexpr size_t kCatWindowPerConnection = 2;

// The size of the ranges that a file of `size` bytes is cut into for `connections` connections:
// about two ranges per connection, so that a slow connection's share is small at the end, and
// between `minChunk` and `maxChunk` so that a request's latency stays small beside its bytes.
std::int64_t rangeChunkSize(std::int64_t size, int connections, std::int64_t minChunk, std::int64_t maxChunk);

// The ranges a file of `size` bytes is downloaded in over `connections` connections, or none
// when one stream is asked for or the file is too small to be worth splitting.
std::vector<ByteRange> downloadRanges(std::int64_t size, int connections);

// The same for `cat`, whose ranges wait in memory for their turn.
std::vector<ByteRange> catRanges(std::int64_t size, int connections);

}  // namespace netdrift::transfer
