#pragma once
// Helpers shared by the queue's tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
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

// A fresh directory for state files, removed with everything in it after the test.
class StateDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/queue-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir / "queue.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  std::filesystem::path path;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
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
