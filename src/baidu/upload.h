// The insides of an upload, for the client's own files and its tests: the plan of a file (part
// size and the service's checksums) and the steps of the transfer. Callers outside the module
// use Client::UploadFile and Client::Upload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "baidu/client.h"

namespace netdrift::baidu {

inline constexpr std::int64_t kMinPartSize = 4 << 20;
inline constexpr std::int64_t kSliceSize = 256 << 10;
inline constexpr int kMaxParts = 2048;
inline constexpr int kPartAttempts = 6;

// One local file cut into parts, with the checksums the service asks for at pre-creation.
struct uploadPlan {
  std::int64_t Size = 0;
  std::int64_t PartSize = 0;
  std::vector<std::string> PartMD5;
  std::string ContentMD5;
  std::string SliceMD5;  // of the first 256 KiB
};

struct precreateResponse {
  int ReturnType = 0;
  std::string UploadID;
  std::vector<std::int64_t> BlockList;
  File Info;
};

// The part size: the configured one, else by the account's membership level (asked each time).
base::Result<std::int64_t> choosePartSize(Client& c, const base::Context& ctx);

// One pass over the first `size` bytes of `fd` from its start. The whole-file digest runs on a
// thread of its own beside the part digests, fed the same read buffers.
base::Result<uploadPlan> buildUploadPlan(const base::Context& ctx, int fd, std::int64_t size, std::int64_t partSize);

// A finished digest as lower-case hexadecimal.
std::string hashString(const unsigned char* digest, size_t size);

// The part size of a membership level ("vip_type").
std::int64_t partSizeForLevel(int vipType);

base::Result<precreateResponse> precreate(Client& c, const base::Context& ctx, const std::string& path,
                                          std::int64_t modTime, const uploadPlan& plan);
base::Status uploadPartsParallel(Client& c, const base::Context& ctx, int fd, const std::string& path,
                                 const std::string& uploadID, const UploadProgress& progress, const uploadPlan& plan,
                                 const std::vector<std::int64_t>& parts);
base::Status uploadPartWithRetry(Client& c, const base::Context& ctx, int fd, const std::string& path,
                                 const std::string& uploadID, std::int64_t part, std::int64_t offset,
                                 std::int64_t length, const std::string& wantMD5);
base::Result<File> createUploadedFile(Client& c, const base::Context& ctx, const std::string& path,
                                      const std::string& uploadID, const uploadPlan& plan, std::int64_t modTime);

}  // namespace netdrift::baidu
