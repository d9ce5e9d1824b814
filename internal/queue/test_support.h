#pragma once
// Helpers shared by the queue's tests.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/queue/local_queue.h"

namespace orvane::queue::testing {

inline ContextPtr Bg() { return Context::Background(); }

inline domain::NotificationPtr NewNotification(std::string id) {
  auto n = std::make_shared<domain::Notification>();
  n->ID = std::move(id);
  n->Type = "stdout";
  n->Status = "pending";
  n->Subject = "<b>&";
  n->Recipients = {"ops"};
  n->MaxRetries = 3;
  return n;
}

// The next message, failing the test when none comes within a generous time.
inline domain::QueueMessage MustDequeue(LocalQueue& q) {
  auto [ctx, cancel] = WithTimeout(Bg(), std::chrono::seconds(10));
  auto message = q.Dequeue(ctx);
  cancel();
  EXPECT_TRUE(message.ok()) << message.error().Message();
  return message.ok() ? *message : domain::QueueMessage{};
}

}  // namespace orvane::queue::testing
