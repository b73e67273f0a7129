// The resume points of uploads, kept between runs as one small file per upload (local file and
// remote target) in a directory of the user's cache, so that an upload interrupted by a signal,
// a lost link or a killed process continues where it stopped when it is run again.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "baidu/upload_journal.h"
#include "base/error.h"
#include "base/json.h"

namespace netdrift::transfer {

// "netdrift/uploads" in the user's cache directory.
base::Result<std::string> defaultUploadRecordDir();

// The record of the upload of `localPath` (absolute) to `remotePath` (as the client is given
// it), in `dir` (made owner-only when missing; records are owner-only too). A record that
// cannot be written costs the resumption only; the upload goes on. `refused` is told when a
// record could not be continued and was dropped.
//
// A record is made durable on every write, which takes a while: the writes happen on a thread of
// the record's own, which always writes the latest point, so that the part workers never wait
// for the disk and the record trails the service by no more than the write under way.
class UploadRecord : public baidu::UploadJournal {
 public:
  UploadRecord(std::string dir, std::string localPath, std::string remotePath,
               std::function<void(const std::string& localPath)> refused);
  // Writes the last point saved, if it is not on disk yet.
  ~UploadRecord() override;
  UploadRecord(const UploadRecord&) = delete;
  UploadRecord& operator=(const UploadRecord&) = delete;

  std::optional<baidu::UploadResumePoint> load() override;
  void save(const baidu::UploadResumePoint& point) override;
  void forget() override;
  void refuse() override;

  // The record's file: named by a digest of both paths, which the record holds as well.
  const std::string& file() const { return file_; }

 private:
  std::string dir_;
  std::string localPath_;
  std::string remotePath_;
  std::string file_;
  std::function<void(const std::string&)> refused_;

  void write(const baidu::UploadResumePoint& point);
  void writeLoop();
  // Waits until no write is under way and drops what waits to be written: nothing written from
  // now on can bring a removed record back.
  void stopWriting(std::unique_lock<std::mutex>& lk);

  bool dirMade_ = false;  // the writer's alone
  std::mutex mu_;         // guards the three below
  std::condition_variable changed_;
  std::optional<baidu::UploadResumePoint> pending_;  // saved, not written yet
  bool writing_ = false;
  bool stop_ = false;
  std::thread writer_;  // started by the first save
};

// A record's content and its reading back; exposed for tests.
base::OrderedJSON uploadRecordJSON(const std::string& localPath, const std::string& remotePath,
                                   const baidu::UploadResumePoint& point);
// The point of a record of `localPath` to `remotePath`; none when the text is not such a record.
std::optional<baidu::UploadResumePoint> parseUploadRecord(std::string_view text, const std::string& localPath,
                                                          const std::string& remotePath);

}  // namespace netdrift::transfer
