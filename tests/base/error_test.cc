/*
 * Checks that base::Error joins messages when wrapped yet still finds the original error or a
 * typed detail, and that base::Result holds either a value or such an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace {

// Its Text becomes the message of an error made from it.
struct StatusDetail : base::ErrorDetail {
  explicit StatusDetail(int s) : status(s) {}
  std::string Text() const override { return "status " + std::to_string(status); }
  int status;
};

TEST(Error, EmptyIsSuccess) {
  base::Error e;
  EXPECT_TRUE(e.ok());
  // An Error converts to true when it holds a failure, the opposite of ok().
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
}

TEST(Error, WrapChainsMessagesAndKeepsIdentity) {
  const base::Error sentinel = base::Error::New("no such table");
  base::Error e = base::Error::Wrap("open store", base::Error::Wrap("schema", sentinel));
  EXPECT_EQ(e.message(), "open store: schema: no such table");
  EXPECT_TRUE(e.Is(sentinel));
  // Is compares identity, not text.
  EXPECT_FALSE(e.Is(base::Error::New("no such table")));  // same text, other error
  EXPECT_EQ(e.cause().message(), "schema: no such table");
}

TEST(Error, WithCauseKeepsItsOwnTextAndTheCause) {
  const base::Error cause = base::Error::New("boom");
  base::Error e = base::Error::WithCause("tool failed (boom) twice", cause);
  // Wrap would have put ": boom" at the end; WithCause leaves the given text alone.
  EXPECT_EQ(e.message(), "tool failed (boom) twice");
  EXPECT_TRUE(e.Is(cause));
}

TEST(Error, AsFindsTypedDetailAnywhere) {
  base::Error e = base::Error::Wrap("request", base::Error::Make<StatusDetail>(429));
  // As searches through the wrap; the assertion guards the dereference that follows.
  ASSERT_NE(e.As<StatusDetail>(), nullptr);
  EXPECT_EQ(e.As<StatusDetail>()->status, 429);
  EXPECT_EQ(e.message(), "request: status 429");
  EXPECT_EQ(base::Error::New("x").As<StatusDetail>(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  base::Result<int> ok = 7;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  base::Result<int> bad = base::Error::New("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.value_or(3), 3);
  EXPECT_EQ(fmt::format("{}", bad.error()), "nope");
}

}  // namespace
