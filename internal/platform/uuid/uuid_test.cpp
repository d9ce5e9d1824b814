/*
 * Checks the text form of NewUUID's results, and that eight threads drawing at once, each from its
 * own pool, get no id twice.
 */
#include "internal/platform/uuid/uuid.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace orvane {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(UUIDTest, FormIsVersion4LowerCaseHyphenated) {
  for (int i = 0; i < 2000; ++i) {  // spans a refill of the per-thread buffer
    const std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36U) << id;
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(id[p], '-') << id;
      } else {
        ASSERT_TRUE(IsHex(id[p])) << id;
      }
    }
    // Character 14 is the high digit of byte 6 and character 19 that of byte 8, the two bytes with
    // fixed bits.
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;
  }
}

TEST(UUIDTest, ConcurrentCallsNeverRepeat) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::string>> perThread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own inner vector, and the outer one is sized beforehand, so the
    // captured reference stays valid without a lock.
    threads.emplace_back([&out = perThread[t]] {
      out.reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) out.push_back(NewUUID());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<std::string> seen;
  for (const auto& ids : perThread) {
    for (const auto& id : ids) EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace orvane
