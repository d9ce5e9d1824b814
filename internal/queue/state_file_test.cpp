/*
 * Tests the state file through a LocalQueue instead of calling the read and write functions
 * directly. A test either seeds the file with WriteFile and opens a queue on it, or changes a
 * queue and inspects the file with ReadFile and MemberNames. The fixture supplies a fresh
 * directory per test, so files do not carry over. An Error converts to true when something failed,
 * so ASSERT_FALSE around a queue call means that the call succeeded.
 */
#include "internal/queue/state_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <thread>

#include "internal/domain/json_form.h"
#include "internal/platform/json/reader.h"
#include "internal/queue/local_queue.h"
#include "internal/queue/test_support.h"

namespace orvane::queue {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace testing;

// The stream closes on return, so the content is in the file before a queue opens it. An existing
// file is overwritten in place and keeps its permissions.
void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The member names of the state file, in file order.
std::vector<std::string> MemberNames(const std::string& content) {
  auto parsed = json::Parse(content);
  // EXPECT, because ASSERT cannot be used in a function that returns a value. Unparsable content
  // records a failure and yields no names.
  EXPECT_TRUE(parsed.ok()) << content;
  std::vector<std::string> names;
  if (parsed.ok()) {
    for (const auto& [name, value] : parsed->Members()) names.push_back(name);
  }
  return names;
}

class StateFileTest : public StateDirectoryTest {
 protected:
  // An empty persistPath selects the fixture's own path, so a queue with no path at all has to be
  // configured by hand, as the first test does.
  Result<std::shared_ptr<LocalQueue>> Open(std::int64_t bufferSize = 100, bool persist = true,
                                           std::string persistPath = "") {
    auto config = std::make_shared<domain::LocalQueueConfig>();
    config->BufferSize = bufferSize;
    config->PersistToDisk = persist;
    config->PersistPath = persistPath.empty() ? path.string() : persistPath;
    return NewLocalQueue(config);
  }
  // For tests in which construction has to succeed; those that expect an error or need another
  // path call Open and look at the result.
  std::shared_ptr<LocalQueue> MustOpen(std::int64_t bufferSize = 100) {
    auto q = Open(bufferSize);
    EXPECT_TRUE(q.ok()) << q.error().Message();
    return q.ok() ? *q : nullptr;
  }
};

TEST_F(StateFileTest, NothingIsReadOrWrittenWithoutBothFlagAndPath) {
  struct Case {
    bool persist;
    bool withPath;
  };
  // Each case supplies one half of what persistence needs: the flag without a path, then the path
  // without the flag.
  constexpr Case kCases[] = {{true, false}, {false, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.persist);
    WriteFile(path, "not json");  // would fail construction if it were read
    auto config = std::make_shared<domain::LocalQueueConfig>();
    config->BufferSize = 10;
    config->PersistToDisk = c.persist;
    config->PersistPath = c.withPath ? path.string() : "";
    auto made = NewLocalQueue(config);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    LocalQueue& q = **made;
    // Enqueue, Ack, Purge and Close each write the file when persistence is on, so the four
    // together would show up in the content checked below.
    ASSERT_FALSE(q.Enqueue(Bg(), NewNotification("a")));
    ASSERT_FALSE(q.Ack(Bg(), MustDequeue(q).ID));
    ASSERT_FALSE(q.Purge(Bg()));
    ASSERT_FALSE(q.Close());
    EXPECT_EQ(ReadFile(path), "not json");
    // The single entry is the seeded file, so no temporary file was left beside it either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

TEST_F(StateFileTest, TryEnqueueLeavesEveryDurablePutToEnqueue) {
  auto q = MustOpen();
  ASSERT_FALSE(q->Enqueue(Bg(), NewNotification("a")));
  const std::string before = ReadFile(path);
  auto b = NewNotification("b");
  EXPECT_EQ(q->TryEnqueue(b), std::nullopt);  // a durable put waits for its write
  // A queued notification would read "queued". The unchanged status, file and size together show
  // that the refused put left no trace.
  EXPECT_EQ(b->CurrentStatus(), "pending");
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(*q->Size(Bg()), 1);
}

TEST_F(StateFileTest, FileMirrorsLiveMessagesSortedByIdButNotDequeue) {
  // The umask trims the mode of a new file: under 077 the expected 0644 would come out as 0600.
  // Fixing it makes the check independent of the environment.
  const mode_t previousMask = ::umask(022);
  auto q = MustOpen();
  // The queue is empty, yet Purge still writes, which creates the file.
  ASSERT_FALSE(q->Purge(Bg()));
  EXPECT_EQ(ReadFile(path), "{}");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  ::umask(previousMask);

  std::vector<domain::NotificationPtr> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(NewNotification("n" + std::to_string(i)));
  ASSERT_FALSE(q->EnqueueBatch(Bg(), sent));
  const std::string content = ReadFile(path);
  EXPECT_EQ(content.find('\n'), std::string::npos);
  // The test notification's subject is "<b>&", and the writer escapes those three characters.
  EXPECT_NE(content.find(R"("subject":"\u003cb\u003e\u0026")"), std::string::npos) << content;
  std::vector<std::string> names = MemberNames(content);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  auto parsed = json::Parse(content);
  std::set<std::string> notificationIDs;
  for (const auto& [name, value] : parsed->Members()) {
    domain::QueueMessage m;
    ASSERT_FALSE(domain::ReadQueueMessage(value, m));
    EXPECT_EQ(m.ID, name);
    // Attempt is counted when a message is handed out, so one that is still waiting is stored with
    // 0.
    EXPECT_EQ(m.Attempt, 0);
    ASSERT_TRUE(m.Notification);
    EXPECT_EQ(m.Notification->Status, "queued");
    notificationIDs.insert(m.Notification->ID);
  }
  EXPECT_EQ(notificationIDs, (std::set<std::string>{"n0", "n1", "n2", "n3", "n4"}));

  domain::QueueMessage handedOut = MustDequeue(*q);
  // Dequeue leaves the file alone, so a message in a worker's hands stays on disk until it is
  // settled and would survive a restart.
  EXPECT_EQ(ReadFile(path), content);
  ASSERT_FALSE(q->Ack(Bg(), handedOut.ID));
  names = MemberNames(ReadFile(path));
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(std::count(names.begin(), names.end(), handedOut.ID), 0);

  ASSERT_FALSE(q->Purge(Bg()));
  EXPECT_EQ(ReadFile(path), "{}");
}

// 0600 differs from the 0644 a new file is created with, so the mode can only match if the
// replacement copied it from the old file.
TEST_F(StateFileTest, ExistingFileKeepsItsPermissions) {
  WriteFile(path, "{}");
  fs::permissions(path, fs::perms(0600));
  auto q = MustOpen();
  ASSERT_FALSE(q->Enqueue(Bg(), NewNotification("a")));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
}

TEST_F(StateFileTest, RestartHandsOutWaitingAndInFlightMessagesAgain) {
  {
    auto q = MustOpen();
    ASSERT_FALSE(q->EnqueueBatch(Bg(), {NewNotification("a"), NewNotification("b"), NewNotification("c")}));
    // The inner scope ends before the file is opened again, so the second queue learns of these
    // messages from the file alone.
    domain::QueueMessage inFlight = MustDequeue(*q);
    ASSERT_FALSE(q->Nack(Bg(), inFlight.ID, true));  // writes the Attempt of 1
    ASSERT_FALSE(q->Close());
  }
  auto q = MustOpen();
  EXPECT_EQ(*q->Size(Bg()), 3);
  std::multiset<std::int64_t> attempts;
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    domain::QueueMessage m = MustDequeue(*q);
    attempts.insert(m.Attempt);
    ids.insert(m.Notification->ID);
    EXPECT_EQ(m.Notification->Status, "processing");
  }
  // The message given back was stored with 1 and is now handed out as 2; the other two go from 0
  // to 1. Sets are compared so that the test does not depend on which message came first.
  EXPECT_EQ(attempts, (std::multiset<std::int64_t>{1, 1, 2}));
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "c"}));
}

// The member name differs from the id inside the value, the keys are in mixed case and "extra" is
// an unknown field.
TEST_F(StateFileTest, LoadedMessageIsKnownByItsOwnIdWithCaseInsensitiveKeys) {
  WriteFile(path, R"({"member-name":{"ID":"real-id","Attempt":2,"ENQUEUED_AT":100,"extra":[1],)"
                  R"("Notification":{"id":"n1","type":"stdout","STATUS":"processing","max_retries":3}}})");
  auto q = MustOpen();
  domain::QueueMessage m = MustDequeue(*q);
  EXPECT_EQ(m.ID, "real-id");
  // The stored 2 plus this hand-out.
  EXPECT_EQ(m.Attempt, 3);
  EXPECT_EQ(m.EnqueuedAt, 100);
  EXPECT_EQ(m.Notification->ID, "n1");
  EXPECT_EQ(q->Nack(Bg(), "member-name", false).Message(), "message not found: member-name");
  ASSERT_FALSE(q->Ack(Bg(), "real-id"));
  // The dequeued copy shares its notification with the queue, so the status set by Ack is visible
  // through it.
  EXPECT_EQ(m.Notification->Status, "sent");
  EXPECT_EQ(ReadFile(path), "{}");
}

// Ack and Nack find a message by id, so two live messages must not answer to the same one. The
// enqueued_at values 1 and 2 fix the order in which they come out.
TEST_F(StateFileTest, MembersSharingOneMessageIdAreEachSettledOnTheirOwn) {
  WriteFile(path, R"({"k1":{"id":"same","notification":{"id":"n1"},"enqueued_at":1},)"
                  R"("k2":{"id":"same","notification":{"id":"n2"},"enqueued_at":2}})");
  auto q = MustOpen();
  EXPECT_EQ(*q->Size(Bg()), 2);
  const domain::QueueMessage first = MustDequeue(*q);
  const domain::QueueMessage second = MustDequeue(*q);
  EXPECT_EQ(first.Notification->ID, "n1");
  EXPECT_EQ(second.Notification->ID, "n2");
  // The file gave both the id "same", so at least one was given a new id on loading.
  EXPECT_NE(first.ID, second.ID);
  ASSERT_FALSE(q->Ack(Bg(), first.ID));
  // The second is still live, so a restart now would hand it out again.
  EXPECT_EQ(MemberNames(ReadFile(path)), std::vector<std::string>{second.ID});
  // With false the message is given up: its notification becomes "failed" and it leaves the file.
  ASSERT_FALSE(q->Nack(Bg(), second.ID, false));
  EXPECT_EQ(second.Notification->Status, "failed");
  EXPECT_EQ(ReadFile(path), "{}");
}

TEST_F(StateFileTest, NullDocumentAndUndeliverableMembersLoadNothing) {
  struct Case {
    std::string_view content;
    std::int64_t loaded;
  };
  // In the last case "a" is null, "b" has no notification and "c" has a null one, which leaves "d"
  // as the only message to load.
  constexpr Case kCases[] = {
      {"null", 0},
      {"{}", 0},
      {R"({"a":null,"b":{"id":"b","attempt":1},"c":{"id":"c","notification":null},)"
       R"("d":{"id":"d","notification":{"id":"nd"}}})",
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.content);
    WriteFile(path, c.content);
    auto q = MustOpen();
    EXPECT_EQ(*q->Size(Bg()), c.loaded);
    // Being left out means that the queue does not know the id at all, not merely that it holds
    // the message back.
    for (std::string_view skipped : {"a", "b", "c"}) {
      EXPECT_EQ(q->Nack(Bg(), skipped, false).Message(), "message not found: " + std::string(skipped));
    }
    if (c.loaded == 1) {
      EXPECT_EQ(MustDequeue(*q).ID, "d");
    }
  }
}

TEST_F(StateFileTest, UnreadableStateFailsConstruction) {
  struct Case {
    std::string_view content;
    std::string_view message;  // a prefix of the whole text
  };
  // An empty file is an error although a missing one is not. The last two entries stop at the
  // prefix, since the rest of the text comes from the code that reads the message.
  constexpr Case kCases[] = {
      {"", "failed to load persisted queue: failed to unmarshal queue state: unexpected end of JSON input"},
      {R"({"a":{"id":"a")", "failed to load persisted queue: failed to unmarshal queue state: unexpected end of JSON input"},
      {"[]", "failed to load persisted queue: failed to unmarshal queue state: cannot decode array into queue state"},
      {R"({"a":{"attempt":"x"}})", "failed to load persisted queue: failed to unmarshal queue state: "},
      {R"({"a":7})", "failed to load persisted queue: failed to unmarshal queue state: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.content);
    WriteFile(path, c.content);
    auto q = Open();
    ASSERT_FALSE(q.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(q.error().Message().rfind(c.message, 0), 0u) << q.error().Message();
  }

  fs::remove(path);
  // A directory opens for reading without complaint and fails at the first read, hence "read" and
  // not "open" in the message.
  fs::create_directory(path);
  auto q = Open();
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message(),
            "failed to load persisted queue: failed to read queue state: read " + path.string() + ": is a directory");
}

TEST_F(StateFileTest, MoreMessagesThanTheBufferAreHeldBackInAgeOrder) {
  std::string content = "{";
  for (int i = 0; i < 5; ++i) {
    if (i > 0) content += ",";
    const std::string id(1, static_cast<char>('a' + i));
    // Doubled braces are literal ones to fmt. The timestamps run against the names: "a" gets 50,
    // "b" 49 and so on down to "e" with 46, so oldest first means "e" to "a".
    content += fmt::format(R"("{0}":{{"id":"{0}","notification":{{"id":"n{0}"}},"attempt":0,"enqueued_at":{1}}})", id,
                           50 - i);
  }
  content += "}";
  WriteFile(path, content);

  auto q = MustOpen(2);
  // All five are counted although the buffer has room for two.
  EXPECT_EQ(*q->Size(Bg()), 5);
  auto [ctx, cancel] = WithTimeout(Bg(), 50ms);
  // The loaded messages already exceed the buffer, so a new put waits for room until its deadline
  // passes.
  EXPECT_TRUE(Is(q->Enqueue(ctx, NewNotification("new")), ContextDeadlineExceeded()));
  cancel();
  for (std::string_view expected : {"e", "d", "c", "b", "a"}) EXPECT_EQ(MustDequeue(*q).ID, expected);
  // Once the five are taken, the same put goes through without a deadline.
  EXPECT_FALSE(q->Enqueue(Bg(), NewNotification("new")));

  WriteFile(path, R"({"x":{"id":"x","notification":{"id":"nx"}}})");
  // Even with a buffer of 0, a loaded message is handed out.
  auto direct = MustOpen(0);
  EXPECT_EQ(MustDequeue(*direct).ID, "x");
}

// A put that the file cannot take is undone, so that "not queued" is what really happened: the
// notification keeps its status and no worker can take it.
TEST_F(StateFileTest, FailedWriteIsReportedAndThePutUndone) {
  const fs::path missing = dir / "missing" / "queue.json";
  auto made = Open(10, true, missing.string());
  // Opening works because a file in a missing directory counts as a missing file. The first write
  // is what fails, when it tries to create the temporary file.
  ASSERT_TRUE(made.ok()) << made.error().Message();
  LocalQueue& q = **made;
  const std::string cause = "open " + missing.string() + ".tmp: no such file or directory";
  auto n = NewNotification("a");
  n->Status = "pending";
  EXPECT_EQ(q.Enqueue(Bg(), n).Message(), "failed to write queue state: " + cause);
  EXPECT_EQ(*q.Size(Bg()), 0);
  EXPECT_EQ(n->CurrentStatus(), "pending");
  auto [ctx, cancel] = WithTimeout(Bg(), std::chrono::milliseconds(50));
  // Nothing was queued, so the wait runs into its deadline.
  EXPECT_FALSE(q.Dequeue(ctx).ok());
  cancel();
  // Close writes as well and reports the same cause, but the queue is closed all the same, as the
  // health check shows.
  EXPECT_EQ(q.Close().Message(), "failed to write queue state: " + cause);
  EXPECT_EQ(q.HealthCheck(Bg()).Message(), "queue is closed");
  EXPECT_FALSE(q.Close());  // the second Close does not write
}

// Only the write of the new content can fail; the file keeps the last content whole.
TEST_F(StateFileTest, FailedWriteLeavesThePreviousFileWhole) {
  auto q = MustOpen();
  ASSERT_FALSE(q->Enqueue(Bg(), NewNotification("a")));
  const std::string before = ReadFile(path);

  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that the
  // queue can report.
  auto* previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  // The limit is the size of the file holding "a" alone, so the longer content with "a" and "b"
  // cannot fit. Only the soft limit is lowered, which allows it to be raised again.
  small.rlim_cur = before.size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The error is kept and checked later, so that no failed assertion can return before the limit
  // and the handler are restored.
  Error err = q->Enqueue(Bg(), NewNotification("b"));
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(err.Message(), "failed to write queue state: write " + path.string() + ".tmp: file too large");
  EXPECT_EQ(ReadFile(path), before);
  // The partly written temporary file is removed on failure.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  EXPECT_EQ(*q->Size(Bg()), 1);  // "b" was not queued
  // With the limit lifted, the write made by Close succeeds and holds "a" alone.
  ASSERT_FALSE(q->Close());
  EXPECT_EQ(MemberNames(ReadFile(path)).size(), 1u);
}

// Concurrent changes share writes, yet each returns only once the file holds it, and every
// file a reader sees is whole.
TEST_F(StateFileTest, ConcurrentChangesEachReturnAfterAWriteThatHoldsThem) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  // The buffer holds 8 * 25 = 200 messages. Nothing is dequeued here, so a smaller one would leave
  // threads waiting for room.
  auto q = MustOpen(kThreads * kPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = fmt::format("t{}-{}", t, i);
        ASSERT_FALSE(q->Enqueue(Bg(), NewNotification(id)));
        // Other threads may be replacing the file at this moment. The rename swaps it in one step,
        // so the reader gets one complete version.
        const std::string content = ReadFile(path);
        ASSERT_TRUE(json::Parse(content).ok()) << content;
        // The closing quote is part of the search, so "t1-2" is not mistaken for "t1-20".
        EXPECT_NE(content.find("\"id\":\"" + id + "\""), std::string::npos) << id;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(q->Close());
  EXPECT_EQ(MemberNames(ReadFile(path)).size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace orvane::queue
