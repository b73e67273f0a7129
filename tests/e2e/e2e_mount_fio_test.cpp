// fio on a real mount: written blocks verified through the open file and again from the service
// after the close, and many readers at once on one file and on many. Sizes are small: the
// suite also runs with the program built under ThreadSanitizer, many times slower.
#include <gtest/gtest.h>

#include <string>

#include "e2e/mount_fixture.h"

namespace netdrift::testing {
namespace {

class E2EMountFio : public E2EMount {
 protected:
  void SetUp() override {
    E2EMount::SetUp();
    if (IsSkipped()) return;
    if (!mountfs::exists("/usr/bin/fio")) GTEST_SKIP() << "fio is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(startMount());
  }

  // fio writing with crc32c headers in every block, checked by reading back.
  static std::string fio(const std::string& file, const std::string& rw, const std::string& extra) {
    return "fio --name=v --filename=" + shq(file) + " --rw=" + rw +
           " --size=8M --bs=4k --ioengine=psync --fallocate=none --verify=crc32c --randrepeat=1 "
           "--randseed=7 --output-format=terse " +
           extra;
  }
};

TEST_F(E2EMountFio, WrittenBlocksVerifyBeforeAndAfterTheUpload) {
  for (const std::string rw : {"write", "randwrite"}) {
    const std::string file = (*mnt / ("fio-" + rw + ".bin")).string();
    auto written = sh(fio(file, rw, "--do_verify=1"));
    ASSERT_EQ(written.status, 0) << rw << ": " << describe(written);
    // A fresh read of what the close uploaded, through a read handle: the service's bytes.
    auto again = sh(fio(file, rw, "--verify_only"));
    EXPECT_EQ(again.status, 0) << rw << ": " << describe(again);
    auto size = sh("stat -c %s " + shq(file));
    EXPECT_EQ(size.out, "8388608\n") << rw;
  }
  EXPECT_TRUE(stagingFiles().empty()) << "every staging file went with its release";
}

TEST_F(E2EMountFio, ManyReadersAtOnceOnOneFileAndOnMany) {
  const std::string one = (e2e.home() / "one.bin").string();
  auto made = sh("head -c 8388608 /dev/urandom > " + shq(one) + " && mkdir -p " + shq((*mnt / "many").string()) +
                 " && cp " + shq(one) + " " + shq((*mnt / "one.bin").string()));
  ASSERT_EQ(made.status, 0) << describe(made);
  for (int i = 0; i < 8; ++i) {
    auto copy = sh("head -c 1048576 /dev/urandom > " + shq(one + std::to_string(i)) + " && cp " +
                   shq(one + std::to_string(i)) + " " + shq((*mnt / "many" / ("f" + std::to_string(i))).string()));
    ASSERT_EQ(copy.status, 0) << describe(copy);
  }
  // Every reader's own comparison must pass; `wait PID` gives each one's status.
  auto oneFile = sh("pids=; for i in 1 2 3 4; do cmp " + shq((*mnt / "one.bin").string()) + " " + shq(one) +
                    " & pids=\"$pids $!\"; done; for p in $pids; do wait $p || exit 1; done");
  EXPECT_EQ(oneFile.status, 0) << describe(oneFile);
  auto manyFiles = sh("pids=; for i in 0 1 2 3 4 5 6 7; do cmp " + shq((*mnt / "many").string()) + "/f$i " + shq(one) +
                      "$i & pids=\"$pids $!\"; done; for p in $pids; do wait $p || exit 1; done");
  EXPECT_EQ(manyFiles.status, 0) << describe(manyFiles);
  // Random ranged reads from several jobs at once: fio fails on any error or short read.
  auto random = sh("fio --name=r --filename=" + shq((*mnt / "one.bin").string()) +
                   " --readonly --rw=randread --bs=64k --size=8M --numjobs=4 --ioengine=psync "
                   "--output-format=terse");
  EXPECT_EQ(random.status, 0) << describe(random);
}

}  // namespace
}  // namespace netdrift::testing
