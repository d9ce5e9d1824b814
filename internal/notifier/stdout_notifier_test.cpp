/*
 * Runs the console channel against temporary files and compares what lands in them byte for byte.
 * The first test spells out the block format literally; the concurrency test takes its expected
 * text from StdoutNotifier::Block and so leans on the first for the format. A channel holds just
 * the raw pointer to the file, so each Capture is declared before its channel and outlives it.
 */
#include "internal/notifier/stdout_notifier.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane::notifier {
namespace {

// A copy, because the channel's own constant is local to its source file; changing one without the
// other fails these tests.
constexpr std::string_view kSep = "========================================\n";

// A temporary file standing in for standard output.
class Capture {
 public:
  Capture() : file_(std::tmpfile(), &std::fclose) {}
  std::FILE* file() const { return file_.get(); }
  // C requires a flush or a reposition between writing and reading the same stream. The position
  // is left at the end of the file, and the writers must have finished before this is called.
  std::string Text() const {
    std::fflush(file_.get());
    std::rewind(file_.get());
    std::string text;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, file_.get())) text.append(chunk, n);
    return text;
  }

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

// The type is fixed to the one the channel accepts; a test of the type check overwrites it.
domain::Notification Note(std::string id, domain::Priority priority, std::vector<std::string> recipients,
                          std::string subject, std::string body) {
  domain::Notification n;
  n.ID = std::move(id);
  n.Type = "stdout";
  n.Priority = priority;
  n.Recipients = std::move(recipients);
  n.Subject = std::move(subject);
  n.Body = std::move(body);
  return n;
}

TEST(StdoutNotifier, PrintsTheBlock) {
  struct Case {
    const char* name;
    domain::Notification notification;
    std::string printed;  // between the two separators
  };
  // Sets fields that the block leaves out, so printing either of them would break the comparison.
  domain::Notification withMetadata = Note("n-4", -5, {"x"}, "s", "b");
  withMetadata.Metadata["k"] = "not printed";
  withMetadata.Status = "queued";
  // A line feed is added after the body even if it already ends in one, so "line\n" is printed as
  // "line\n\n".
  const Case cases[] = {
      {"two recipients", Note("n-1", 2, {"alice", "bob"}, "Hi", "Hello"),
       "Notification ID: n-1\nType: stdout\nPriority: 2\nRecipients: [alice bob]\nSubject: Hi\nBody:\nHello\n"},
      {"body ending in a line feed, empty subject", Note("n-2", 7, {"a b"}, "", "line\n"),
       "Notification ID: n-2\nType: stdout\nPriority: 7\nRecipients: [a b]\nSubject: \nBody:\nline\n\n"},
      {"multi-line body unchanged", Note("n-3", 0, {"x"}, "s", "one\r\ntwo"),
       "Notification ID: n-3\nType: stdout\nPriority: 0\nRecipients: [x]\nSubject: s\nBody:\none\r\ntwo\n"},
      {"negative priority, metadata and status not printed", withMetadata,
       "Notification ID: n-4\nType: stdout\nPriority: -5\nRecipients: [x]\nSubject: s\nBody:\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case, so the text read back is that case's block alone.
    Capture out;
    StdoutNotifier channel(out.file());
    const domain::Outcome outcome = channel.Send(Context::Background(), c.notification);
    EXPECT_EQ(out.Text(), std::string(kSep) + c.printed + std::string(kSep));
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(outcome.result->Success);
    EXPECT_EQ(outcome.result->NotificationID, c.notification.ID);
    EXPECT_EQ(outcome.result->Message, "Notification printed to stdout");
    EXPECT_TRUE(outcome.result->ProviderResponse.empty());
  }
}

// A refusal must leave the file empty and return an error with no result, unlike a delivery that
// was tried and failed. A null context and an ended one have separate messages.
TEST(StdoutNotifier, RefusalsPrintNothing) {
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  struct Case {
    const char* name;
    ContextPtr ctx;
    domain::Notification notification;
    std::string_view error;
  };
  domain::Notification slack = Note("n", 1, {"a"}, "s", "b");
  slack.Type = "slack";
  const Case cases[] = {
      {"cancelled context", cancelled, Note("n", 1, {"a"}, "s", "b"), "context canceled"},
      {"no context", nullptr, Note("n", 1, {"a"}, "s", "b"), "context is nil"},
      {"no recipients", Context::Background(), Note("n", 1, {}, "s", "b"), "notification has no recipients"},
      {"other type", Context::Background(), slack, "notification type mismatch: expected stdout, got slack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture out;
    StdoutNotifier channel(out.file());
    const domain::Outcome outcome = channel.Send(c.ctx, c.notification);
    EXPECT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.error.Message(), c.error);
    EXPECT_TRUE(out.Text().empty());
  }
  EXPECT_EQ(NewStdoutNotifier()->Type(), "stdout");
}

// Eight threads print 100 blocks each through one channel. The file is then read as a chain of
// blocks, each of which must be intact and appear once.
TEST(StdoutNotifier, ConcurrentBlocksDoNotInterleave) {
  Capture out;
  StdoutNotifier channel(out.file());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  std::map<std::string, std::string> expected;  // ID to its block
  std::vector<std::vector<domain::Notification>> work(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      // The ID, such as "t3-42", is unique and serves as the key for finding the expected block
      // again.
      std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
      // Long bodies, so a block spans more than one buffer of the stream.
      work[t].push_back(Note(id, t, {"r1", "r2"}, "s", std::string(static_cast<std::size_t>(i) * 97, 'x') + "\nend"));
      expected[id] = StdoutNotifier::Block(work[t].back());
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `work` has its full size before the first thread starts and is not changed afterwards, so
    // these references stay valid.
    threads.emplace_back([&channel, &notes = work[t]] {
      for (const auto& n : notes) EXPECT_TRUE(channel.Send(Context::Background(), n).result->Success);
    });
  }
  for (auto& t : threads) t.join();

  const std::string text = out.Text();
  std::size_t pos = 0;
  std::size_t blocks = 0;
  while (pos < text.size()) {
    // A block starts with the 41-byte separator and the 17-byte label, so the ID begins 58 bytes
    // after `pos` and runs to the line feed.
    const std::size_t idStart = pos + kSep.size() + std::string_view("Notification ID: ").size();
    const std::string id = text.substr(idStart, text.find('\n', idStart) - idStart);
    auto it = expected.find(id);
    ASSERT_NE(it, expected.end()) << "unexpected text at " << pos;
    // Comparing the full length catches foreign text anywhere inside the block; `pos` then moves
    // to where the next block must begin.
    ASSERT_EQ(text.compare(pos, it->second.size(), it->second), 0) << "block " << id << " is broken";
    pos += it->second.size();
    // Once erased, a block printed twice is reported as unexpected text.
    expected.erase(it);
    ++blocks;
  }
  // With repeats ruled out, reaching 800 means no block was lost.
  EXPECT_EQ(blocks, static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace orvane::notifier
