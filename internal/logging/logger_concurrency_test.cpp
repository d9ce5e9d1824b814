/*
 * Lets eight threads log through one shared Logger, then reads the file back and checks that each
 * line is intact and that none is missing.
 */
#include "internal/logging/logger.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::logging {
namespace {

TEST(LoggerConcurrency, LinesFromManyThreadsNeverInterleave) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "orvane-log-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real directory name from
  // here on.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string path = pattern + "/orvane.log";
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  {
    auto logger = Logger::NewFromConfig("info", path);
    ASSERT_TRUE(logger.ok());
    // The reference stays valid because the threads are joined before the logger leaves this
    // scope.
    const Logger& shared = **logger;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&shared, t] {
        const std::string padding(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) shared.Infof("thread %d line %d %s", t, i, padding);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  // The back-reference demands the same letter 200 times, so a piece of another thread's line
  // breaks the match.
  const std::regex line(R"(\S+Z \[INFO\] thread (\d) line \d+ ([a-h])\2{199})");
  std::ifstream in(path);
  int count = 0;
  for (std::string text; std::getline(in, text); ++count) {
    ASSERT_TRUE(std::regex_match(text, line)) << text;
  }
  EXPECT_EQ(count, kThreads * kLines);
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace orvane::logging
