/*
 * Exercises the registry with NamedChannel, a channel that takes whatever type it is given and
 * reports success without delivering. The tests cover refused registrations, exact matching of
 * types, listing, and look-ups from several threads while a registration takes place. Each test
 * builds its own factory, so registrations do not carry over.
 */
#include "internal/notifier/factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/notifier/base_notifier.h"

namespace orvane::notifier {
namespace {

class NamedChannel final : public BaseNotifier {
 public:
  explicit NamedChannel(std::string type) : BaseNotifier(std::move(type)) {}
  domain::Outcome Send(const ContextPtr&, const domain::Notification& n) override { return Delivered(n, "ok"); }
};

domain::NotifierPtr Channel(std::string type) { return std::make_shared<NamedChannel>(std::move(type)); }

TEST(Factory, RegistersOneChannelPerType) {
  const auto factory = NewFactory();
  const auto first = Channel("stdout");
  ASSERT_FALSE(factory->RegisterNotifier("stdout", first));
  EXPECT_EQ(factory->RegisterNotifier("stdout", Channel("stdout")).Message(),
            "notifier already registered for type: stdout");
  EXPECT_EQ(factory->RegisterNotifier("email", nullptr).Message(), "notifier is nil");

  const auto created = factory->Create("stdout");
  ASSERT_TRUE(created.ok());
  // Compares pointers: the look-up must return the very channel registered first, which also shows
  // that the refused second one did not replace it.
  EXPECT_EQ(created.value(), first);
  EXPECT_EQ(factory->SupportedTypes(), std::vector<domain::NotificationType>{"stdout"});
}

TEST(Factory, CreateComparesTypesExactly) {
  const auto factory = NewFactory();
  ASSERT_FALSE(factory->RegisterNotifier("email", Channel("email")));
  // The key is stored as given, not checked against the channel's own type.
  ASSERT_FALSE(factory->RegisterNotifier("alias", Channel("email")));
  // A difference in case, a trailing space and the empty string all miss, since the key is neither
  // trimmed nor folded.
  for (const std::string_view type : {"EMAIL", "email ", "", "slack"}) {
    SCOPED_TRACE(type);
    const auto created = factory->Create(type);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().Message(), "unsupported notification type: " + std::string(type));
  }
  EXPECT_EQ(factory->Create("alias").value()->Type(), "email");
}

TEST(Factory, SupportedTypesListsEveryRegisteredType) {
  const auto factory = NewFactory();
  EXPECT_TRUE(factory->SupportedTypes().empty());
  for (const char* type : {"stdout", "email", "slack", "ntfy"}) ASSERT_FALSE(factory->RegisterNotifier(type, Channel(type)));
  auto types = factory->SupportedTypes();
  // The map has no fixed order, so the list is sorted before it is compared.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<domain::NotificationType>{"email", "ntfy", "slack", "stdout"}));
}

TEST(Factory, ServesConcurrentLookups) {
  const auto factory = NewFactory();
  ASSERT_FALSE(factory->RegisterNotifier("stdout", Channel("stdout")));
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&factory] {
      for (int i = 0; i < 2000; ++i) {
        EXPECT_TRUE(factory->Create("stdout").ok());
        EXPECT_FALSE(factory->Create("email").ok());
        // At least one, not exactly one: the late registration may already have raised the count
        // to two.
        EXPECT_GE(factory->SupportedTypes().size(), 1u);
      }
    });
  }
  // Registration normally ends before the workers start; late registration must still be safe.
  EXPECT_FALSE(factory->RegisterNotifier("email-late", Channel("email")));
  // The threads hold a reference to the local factory, so they must finish before the test
  // returns.
  for (auto& w : workers) w.join();
}

}  // namespace
}  // namespace orvane::notifier
