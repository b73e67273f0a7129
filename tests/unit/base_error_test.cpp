/*
 * Exercises errors that contain other errors: wrapping and joining build up a message, while the
 * causes stay reachable inside. Two searches walk that structure, one for a particular error and
 * one for a payload of a given type. The last test passes such errors through the result types
 * that functions return, and checks that the cause can still be found there.
 */
#include <gtest/gtest.h>

#include "base/error.h"

namespace netdrift::base {
namespace {

struct APIFailure {
  int code;
};

TEST(Error, WrapPrefixesTheCauseText) {
  Error cause = Error::make("no such file");
  Error once = wrap("read config", cause);
  Error twice = wrap("load", once);
  EXPECT_EQ(once.message(), "read config: no such file");
  EXPECT_EQ(twice.message(), "load: read config: no such file");
  EXPECT_STREQ(twice.what(), "load: read config: no such file");
}

TEST(Error, IsFollowsIdentityNotText) {
  Error sentinel = Error::make("remote path not found");
  Error lookalike = Error::make("remote path not found");
  Error other = Error::make("other");
  // The unrelated error comes first, so the search has to go past a member that does not match and
  // then through a wrap.
  Error joined = join({other, wrap("stat /a", sentinel)});

  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const Case cases[] = {
      {"itself", sentinel, true},
      {"same text, different error", lookalike, false},
      {"through two wraps", wrap("b", wrap("a", sentinel)), true},
      {"inside a join", joined, true},
      {"a wrapped join", wrap("upload", joined), true},
      {"unrelated", other, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is(c.err, sentinel), c.want) << c.name;
  EXPECT_FALSE(is(sentinel, wrap("x", sentinel))) << "the cause does not contain its wrapper";
}

TEST(Error, AsFindsTypedPayloadAnywhere) {
  Error api = Error::withPayload("api failed", APIFailure{31066});
  struct Case {
    const char* name;
    Error err;
  };
  const Case cases[] = {
      {"direct", api},
      {"wrapped", wrap("list /", api)},
      {"second member of a join", join({Error::make("first"), wrap("w", api)})},
  };
  for (const auto& c : cases) {
    const APIFailure* p = as<APIFailure>(c.err);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->code, 31066) << c.name;
  }
  // An error without a payload, or with one of another type, gives a null pointer, so a caller
  // must check before reading through it.
  EXPECT_EQ(as<APIFailure>(Error::make("plain")), nullptr);
  EXPECT_EQ(as<int>(api), nullptr) << "payload of another type";
}

TEST(Error, AsTakesTheFirstJoinedPayloadInOrder) {
  Error one = Error::withPayload("one", APIFailure{1});
  Error two = Error::withPayload("two", APIFailure{2});
  // Both members hold an APIFailure, so only their place in the join decides which is found.
  EXPECT_EQ(as<APIFailure>(join({two, one}))->code, 2);
  EXPECT_EQ(as<APIFailure>(join({one, two}))->code, 1);
}

TEST(Error, WrapTextUsesItsOwnTextAndKeepsTheCause) {
  Error notFound = Error::make("remote path not found");
  Error e = wrapText("remote path not found: /apps/a b", notFound);
  EXPECT_EQ(e.message(), "remote path not found: /apps/a b");
  EXPECT_TRUE(is(e, notFound));
  // The replaced text hides nothing from the search, even under a further wrap.
  EXPECT_TRUE(is(wrap("stat", e), notFound));
  EXPECT_NE(as<APIFailure>(wrapText("t", Error::withPayload("p", APIFailure{7}))), nullptr);
}

TEST(Error, JoinPutsEachTextOnItsOwnLine) {
  Error a = Error::make("first");
  Error b = wrap("second", Error::make("cause"));
  EXPECT_EQ(join({a, b}).message(), "first\nsecond: cause");
  // An error given twice is printed twice: a join keeps duplicates and order.
  EXPECT_EQ(join({a, b, a}).message(), "first\nsecond: cause\nfirst");
  EXPECT_EQ(join({a}).message(), "first");
  EXPECT_TRUE(is(join({a}), a));
}

TEST(Error, ResultAndStatusCarryTheError) {
  auto failing = []() -> Result<int> { return fail("bad input"); };
  // An empty brace return is the success value of a Status.
  auto ok = []() -> Status { return {}; };
  auto r = failing();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad input");
  EXPECT_TRUE(ok());

  Error sentinel = Error::make("s");
  Status st = fail(wrap("step", sentinel));
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), sentinel));
}

}  // namespace
}  // namespace netdrift::base
