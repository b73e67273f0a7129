// Where an upload of several parts stands, kept by whoever owns the upload so that a later try of
// the same upload can continue under the service's upload id instead of sending every part again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace netdrift::baidu {

// An upload as far as it got: the local file's identity when it began, the plan it was sent
// with, the service's upload id and the parts the service acknowledged under it.
struct UploadResumePoint {
  std::string remotePath;  // mapped under the remote root
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;  // the local file's modification time in nanoseconds
  std::int64_t partSize = 0;
  std::vector<std::string> partMD5;
  std::string uploadID;
  std::vector<std::int64_t> partsDone;  // ascending, each once

  bool operator==(const UploadResumePoint&) const = default;
};

// The keeper of one upload's resume point. The upload calls it from its own thread and, for
// `save`, from its part workers one call at a time. A keeper that cannot store the point loses
// only the resumption: none of these calls fails the upload.
class UploadJournal {
 public:
  virtual ~UploadJournal() = default;
  // The point an earlier try of this upload left, if any.
  virtual std::optional<UploadResumePoint> load() = 0;
  // Where the upload stands now, replacing what was kept.
  virtual void save(const UploadResumePoint& point) = 0;
  // The upload is done, or no later try could use its point: nothing is kept.
  virtual void forget() = 0;
  // The point `load` gave cannot be continued (the file changed, or the service no longer
  // knows its upload id): nothing is kept, and the upload starts afresh.
  virtual void refuse() = 0;
};

}  // namespace netdrift::baidu
