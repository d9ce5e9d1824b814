/*
 * Checks the shared base of the channels through a minimal one, EmailLike, whose Send always
 * reports success. The tests pin the exact error texts, the order of the checks in Validate, and
 * which parts of an outcome are filled in by Refused, Delivered and DeliveryFailed.
 */
#include "internal/notifier/base_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orvane::notifier {
namespace {

class EmailLike final : public BaseNotifier {
 public:
  EmailLike() : BaseNotifier("email") {}
  domain::Outcome Send(const ContextPtr&, const domain::Notification& n) override { return Delivered(n, "ok"); }
};

TEST(BaseNotifier, ChecksRecipientsThenType) {
  struct Case {
    const char* name;
    const char* type;
    std::vector<std::string> recipients;
    std::string_view error;
  };
  const Case cases[] = {
      {"valid", "email", {"a@b"}, ""},
      {"no recipients", "email", {}, "notification has no recipients"},
      {"no recipients wins over type", "slack", {}, "notification has no recipients"},
      {"other type", "slack", {"a@b"}, "notification type mismatch: expected email, got slack"},
      {"type compared exactly", "EMAIL", {"a@b"}, "notification type mismatch: expected email, got EMAIL"},
  };
  const EmailLike channel;
  EXPECT_EQ(channel.Type(), "email");
  EXPECT_FALSE(const_cast<EmailLike&>(channel).Close());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::Notification n;
    n.Type = c.type;
    n.Recipients = c.recipients;
    EXPECT_EQ(channel.Validate(n).Message(), c.error);
  }
}

TEST(ValidateContext, RefusesAbsentAndEndedContexts) {
  EXPECT_EQ(ValidateContext(nullptr).Message(), "context is nil");
  EXPECT_FALSE(ValidateContext(Context::Background()));

  auto [cancelled, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ValidateContext(cancelled));
  cancel();
  // Compares identity as well as text: ValidateContext must hand back the context's own error, so
  // that callers can recognise a cancellation with Is.
  EXPECT_TRUE(Is(ValidateContext(cancelled), ContextCanceled()));
  EXPECT_EQ(ValidateContext(cancelled).Message(), "context canceled");

  auto expired = WithTimeout(Context::Background(), std::chrono::nanoseconds(1));
  // Wait blocks until the one-nanosecond limit has ended the context; without it the check could
  // run first and find the context still live.
  expired.ctx->Wait();
  EXPECT_EQ(ValidateContext(expired.ctx).Message(), "context deadline exceeded");
  expired.cancel();
}

TEST(Outcome, ThreeForms) {
  domain::Notification n;
  n.ID = "n-1";
  const domain::Outcome refused = Refused(Error::New("no"));
  EXPECT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.error.Message(), "no");

  const domain::Outcome delivered = Delivered(n, "done");
  ASSERT_TRUE(delivered.result.has_value());
  EXPECT_FALSE(delivered.error);
  EXPECT_TRUE(delivered.result->Success);
  EXPECT_EQ(delivered.result->NotificationID, "n-1");
  EXPECT_EQ(delivered.result->Message, "done");
  EXPECT_FALSE(delivered.result->SentAt.IsZero());

  const Error inner = Error::New("boom");
  // The failure and the reported error differ here to show where each one goes: "boom" into the
  // result, the wrapped text into the outcome's error.
  const domain::Outcome failed = DeliveryFailed(n, inner, Error::Wrap("failed to send", inner));
  ASSERT_TRUE(failed.result.has_value());
  EXPECT_FALSE(failed.result->Success);
  EXPECT_EQ(failed.result->Error, "boom");
  EXPECT_TRUE(failed.result->Message.empty());
  EXPECT_TRUE(failed.result->ProviderResponse.empty());
  EXPECT_FALSE(failed.result->SentAt.IsZero());
  EXPECT_EQ(failed.error.Message(), "failed to send: boom");
  // Wrapping keeps the inner error reachable, so Is still finds it behind the added text.
  EXPECT_TRUE(Is(failed.error, inner));
}

}  // namespace
}  // namespace orvane::notifier
