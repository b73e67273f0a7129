// Which failed operations of the mount the verbose log is told of, and in what words.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/log.h"
#include "mount/errors.h"

namespace base = netdrift::base;
namespace mount = netdrift::mount;

TEST(MountTrace, FailuresWithMoreThanTheirNumberAreTold) {
  struct Case {
    const char* why;
    base::Error err;
    std::string want;  // "" when nothing is told
  } cases[] = {
      {"the service's error is answered EIO and told", base::Error::make("Baidu API HTTP 400 Bad Request: busy"),
       "挂载 read /d/f.txt 失败，应答 EIO：Baidu API HTTP 400 Bad Request: busy\n"},
      {"a name that is not there says all there is", mount::errnoError(ENOENT), ""},
      {"so does a read-only mount", mount::errnoError(EROFS), ""},
      {"a number with a cause behind it is told with its own name",
       base::wrap("upload /d/f.txt", mount::errnoError(ENOSPC)),
       "挂载 read /d/f.txt 失败，应答 ENOSPC：upload /d/f.txt: " + base::errnoText(ENOSPC) + "\n"},
      {"a line feed in a joined error stays on the line",
       base::join({base::Error::make("first"), base::Error::make("second")}),
       "挂载 read /d/f.txt 失败，应答 EIO：first\\nsecond\n"},
  };
  // Each error gets the errno that kernelErrno picks for it, so the answer named in the line is
  // checked along with its words.
  for (const auto& tc : cases) {
    std::vector<std::string> lines;
    // The sink holds a reference to this round's lines, so it must be taken down before the vector
    // goes out of scope.
    base::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    mount::traceFailure("read", "/d/f.txt", mount::kernelErrno(tc.err), tc.err);
    base::setLogSink(nullptr);
    // Comparing the whole vector also catches a line told twice. An empty want stands for no line,
    // not for one empty line. For the joined error, want holds a backslash and an n between first
    // and second, and one real line feed at the end.
    EXPECT_EQ(lines, tc.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{tc.want}) << tc.why;
  }
}
