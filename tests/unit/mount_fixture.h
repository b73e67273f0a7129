// A file system of the mount's without the kernel, for the tests of its nodes and handles: over
// any service (the emulator or the tree in memory), with its staging and recovery directories
// inside a directory of the test's own, and the errno each answer would give the kernel.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "baidu/client.h"
#include "baidu/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "emulator/emulator.h"
#include "mount/errors.h"
#include "mount/mount.h"
#include "mount/nodes.h"
#include "mount/recovery.h"
#include "support/emulator_client.h"
#include "support/scoped.h"

namespace netdrift::testing {

inline int errnoOf(const base::Error& err) { return mount::kernelErrno(err); }
template <class T>
int errnoOf(const base::Result<T>& r) {
  return r ? 0 : mount::kernelErrno(r.error());
}

// The entries of `dir` whose names begin with `prefix`, sorted; none when `dir` is missing.
inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir, const std::string& prefix = "") {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The file system under test and the local directories it writes to. Each test opens it over
// the service it needs; the teardown closes it, as an unmount would.
class MountFileSystemTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fsys_) fsys_->close();
  }

  // Closes the file system open before and opens one over `remote` with the test's own
  // directories (the staging one made afresh: a test may have removed it).
  void open(std::shared_ptr<baidu::Remote> remote, mount::Options options) {
    if (fsys_) fsys_->close();
    std::filesystem::create_directories(dirs_.staging);
    options.directories = dirs_;
    fsys_ = mount::createFileSystem(std::move(remote), options);
    root_ = fsys_->root();
  }

  // Options that keep nothing between requests and collect the notices instead of printing them.
  mount::Options collectingNotices() {
    mount::Options options;
    options.freshness = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    options.notice = [this](const std::string& line) {
      std::lock_guard lk(noticesMu_);
      notices_.push_back(line);
    };
    return options;
  }
  std::vector<std::string> notices() {
    std::lock_guard lk(noticesMu_);
    return notices_;
  }

  // The directory node of `path`, made in the tree without asking the service.
  std::shared_ptr<mount::DirNode> dirAt(const std::string& path) {
    baidu::File record;
    record.isDir = 1;
    return std::static_pointer_cast<mount::DirNode>(fsys_->node(path, record));
  }

  std::vector<std::filesystem::path> staging() const { return filesIn(dirs_.staging, "netdrift-write-"); }
  // What the recovery directory holds; nothing when the test gave the mount none.
  std::vector<std::filesystem::path> recovered() const {
    return dirs_.recovery ? filesIn(*dirs_.recovery) : std::vector<std::filesystem::path>{};
  }

  TempDir tmp_{"netdrift-mount-"};
  mount::LocalDirectories dirs_{(tmp_.path / "tmp").string(),
                                (tmp_.path / "cache" / "netdrift" / "failed-writes").string()};
  base::Context ctx_ = base::Context::background();
  std::shared_ptr<mount::FileSystem> fsys_;
  std::shared_ptr<mount::DirNode> root_;

 private:
  std::mutex noticesMu_;
  std::vector<std::string> notices_;
};

// The same over the emulator and a client of it.
class EmulatorMountTest : public MountFileSystemTest {
 protected:
  void startEmulator() {
    emu_ = std::make_unique<emulator::Emulator>();
    client_ = startEmulatorClient(*emu_);
    ASSERT_TRUE(client_);
  }

  std::unique_ptr<emulator::Emulator> emu_;
  std::shared_ptr<baidu::Client> client_;
};

}  // namespace netdrift::testing
