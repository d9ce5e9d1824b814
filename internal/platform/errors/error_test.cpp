/*
 * Checks that success is the empty error, that wrapping joins messages while each wrapped error
 * stays findable by identity, and that a Result reports either its value or its error.
 */
#include "internal/platform/errors/error.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(ErrorTest, EmptyErrorIsSuccess) {
  Error err;
  EXPECT_FALSE(err);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(err.Message(), "");
}

TEST(ErrorTest, WrapJoinsMessagesAndKeepsInnerFindable) {
  const Error inner = Error::New("queue is closed");
  const Error outer = Error::Wrap("failed to enqueue batch", inner);
  const Error twice = Error::Wrap("request failed", outer);
  EXPECT_EQ(twice.Message(), "request failed: failed to enqueue batch: queue is closed");
  EXPECT_TRUE(Is(twice, inner));
  EXPECT_TRUE(Is(twice, outer));
  // The search runs only from the wrapper inwards: inner does not know what wraps it.
  EXPECT_FALSE(Is(inner, outer));
  EXPECT_FALSE(Is(twice, Error::New("queue is closed")));  // same text, different error
}

TEST(ErrorTest, WrapOfSuccessIsPlainError) {
  // With nothing to wrap, the message gets no ": " and the chain ends at this error.
  const Error err = Error::Wrap("outer", Error());
  EXPECT_EQ(err.Message(), "outer");
  EXPECT_FALSE(err.Unwrap());
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());
  Result<int> bad(Error::New("boom"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "boom");
}

}  // namespace
}  // namespace orvane
