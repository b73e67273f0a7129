/*
 * Compares MD5 digests with known values, checks that input fed in pieces digests like the whole,
 * and checks the length, alphabet and uniqueness of random hex strings.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/digest.h"

namespace netdrift::base {
namespace {

// The service compares these digests with its own: they must be MD5's, in lower case.
TEST(MD5, KnownDigests) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5Hex(c.in), c.want) << c.in;
}

TEST(MD5, PiecesDigestLikeTheWhole) {
  const std::string whole(100000, 'x');
  MD5 h;
  // One byte leaves a 64-byte MD5 block partly filled, the next 65535 bring the total to 65536,
  // exactly a block boundary, and the last 34464 end halfway through a block.
  h.update(whole.substr(0, 1));
  h.update(whole.data() + 1, 65535);
  h.update(whole.substr(65536));
  EXPECT_EQ(h.hex(), md5Hex(whole));
}

TEST(RandomHex, LengthAlphabetAndNoRepeats) {
  std::set<std::string> seen;
  for (size_t bytes : {1u, 8u, 16u, 24u}) {
    for (int i = 0; i < 20; ++i) {
      auto secure = secureRandomHex(bytes);
      ASSERT_TRUE(secure) << secure.error().message();
      for (const std::string& s : {*secure, randomHex(bytes)}) {
        EXPECT_EQ(s.size(), 2 * bytes);
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
        // One byte has just 256 values, so repeats are expected there; from 8 bytes up both
        // generators share one set and must not collide.
        if (bytes >= 8) EXPECT_TRUE(seen.insert(s).second) << "repeated " << s;
      }
    }
  }
}

}  // namespace
}  // namespace netdrift::base
