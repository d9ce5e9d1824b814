// The state file is written from members kept encoded between writes; whatever happened in
// between, the bytes must be those of a fresh encode of the live messages.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "internal/domain/json_form.h"
#include "internal/platform/json/reader.h"
#include "internal/queue/local_queue.h"
#include "internal/queue/state_file.h"
#include "internal/queue/test_support.h"

namespace orvane::queue {
namespace {

using namespace testing;

// What the test knows of one live message; the message id is learnt when it is handed out.
struct Live {
  domain::NotificationPtr notification;
  std::string messageID;
  std::int64_t attempt = 0;
  bool inFlight = false;
};

// The delivery state of a notification, changed behind the queue's back as the service does.
enum class OutOfBand { Status, SentAt, SentAtOtherZone, NoSentAt, RetryCount, LastError, Cancel, Unwritable };

void ChangeBehindTheQueue(domain::Notification& n, OutOfBand change, std::mt19937& random) {
  std::lock_guard hold(n.lock);
  switch (change) {
    case OutOfBand::Status: {
      static constexpr const char* kStatuses[] = {"pending", "queued", "processing", "sent", "failed", "retrying"};
      n.Status = kStatuses[random() % std::size(kStatuses)];
      return;
    }
    case OutOfBand::SentAt: n.SentAt = Time::FromUnix(1700000000 + random() % 3, 500000000, 3600); return;
    case OutOfBand::SentAtOtherZone:
      // The same instant in another zone is written differently.
      if (n.SentAt) n.SentAt = n.SentAt->WithOffset(n.SentAt->OffsetSeconds() == 0 ? -7200 : 0);
      return;
    case OutOfBand::NoSentAt: n.SentAt.reset(); return;
    case OutOfBand::RetryCount: ++n.RetryCount; return;
    case OutOfBand::LastError:
      // Same length each time, so only the bytes tell the versions apart.
      n.LastError = fmt::format("<timeout> & {}", random() % 10);
      return;
    case OutOfBand::Cancel:
      n.Status = "failed";
      n.LastError = "cancelled by user";
      n.cancelled = true;
      return;
    case OutOfBand::Unwritable: n.SentAt = Time::FromUnix(253402300800, 0); return;  // year 10000
  }
}

class StateEncodingTest : public StateDirectoryTest {
 protected:
  void SetUp() override {
    StateDirectoryTest::SetUp();
    auto config = std::make_shared<domain::LocalQueueConfig>();
    config->BufferSize = 1000;
    config->PersistToDisk = true;
    config->PersistPath = path.string();
    auto made = NewLocalQueue(config);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    queue = *made;
  }
  // After a state-changing operation that returned `err`: the file is a fresh encode of the
  // live messages, or, when one of them cannot be encoded, the operation reported what a fresh
  // encode reports and the file kept its previous content.
  void ExpectFreshEncode(const Error& err) {
    const std::string content = ReadFile(path);
    for (const auto& [id, l] : live) {
      domain::QueueMessage alone{"m", l.notification, 0, 0};
      std::vector<const domain::QueueMessage*> view{&alone};
      std::string ignored;
      if (Error freshErr = EncodeQueueState(view, ignored)) {
        EXPECT_EQ(err.Message(), freshErr.Message());
        EXPECT_EQ(content, lastWritten);
        ++unwritable;
        return;
      }
    }
    auto parsed = json::Parse(content);
    ASSERT_TRUE(parsed.ok()) << content;
    std::vector<domain::QueueMessage> fresh;
    for (const auto& [name, value] : parsed->Members()) {
      domain::QueueMessage stored;
      ASSERT_FALSE(domain::ReadQueueMessage(value, stored));
      ASSERT_TRUE(stored.Notification);
      auto found = live.find(stored.Notification->ID);
      ASSERT_NE(found, live.end()) << stored.Notification->ID << " is not live";
      if (!found->second.messageID.empty()) {
        EXPECT_EQ(stored.ID, found->second.messageID);
      }
      fresh.push_back({stored.ID, found->second.notification, found->second.attempt, stored.EnqueuedAt});
    }
    ASSERT_EQ(fresh.size(), live.size());
    std::vector<const domain::QueueMessage*> view;
    for (const auto& m : fresh) view.push_back(&m);
    std::string expected;
    ASSERT_FALSE(EncodeQueueState(view, expected));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(content, expected);
    lastWritten = content;
  }

  Live* Pick(bool inFlight) {
    std::vector<Live*> candidates;
    for (auto& [id, l] : live) {
      if (l.inFlight == inFlight) candidates.push_back(&l);
    }
    return candidates.empty() ? nullptr : candidates[random() % candidates.size()];
  }

  std::shared_ptr<LocalQueue> queue;
  std::map<std::string, Live> live;  // by notification id
  std::string lastWritten;
  int unwritable = 0;  // writes refused because a member could not be encoded
  std::mt19937 random{8};
};

TEST_F(StateEncodingTest, CachedMembersWriteWhatAFreshEncodeWrites) {
  constexpr int kSteps = 600;
  int serial = 0;
  auto newNotification = [&] {
    auto n = NewNotification(fmt::format("n{:04}", serial++));
    live[n->ID] = Live{n, "", 0, false};
    return n;
  };
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE(step);
    const unsigned roll = random() % 100;
    // A put whose write fails is undone, so its notifications are not live afterwards.
    const auto putsUndoneOn = [&](const Error& err, const std::vector<domain::NotificationPtr>& batch) {
      if (err) {
        for (const auto& n : batch) live.erase(n->ID);
      }
      return err;
    };
    if (roll < 15 && live.size() < 40) {
      const std::vector<domain::NotificationPtr> one{newNotification()};
      ExpectFreshEncode(putsUndoneOn(queue->Enqueue(Bg(), one[0]), one));
    } else if (roll < 20) {
      std::vector<domain::NotificationPtr> batch(random() % 4);
      for (auto& n : batch) n = newNotification();
      ExpectFreshEncode(putsUndoneOn(queue->EnqueueBatch(Bg(), batch), batch));
    } else if (roll < 35) {
      if (Pick(false) == nullptr) continue;
      domain::QueueMessage m = MustDequeue(*queue);
      ASSERT_TRUE(m.Notification);
      Live& l = live.at(m.Notification->ID);
      EXPECT_EQ(m.Attempt, l.attempt + 1);
      l = Live{l.notification, m.ID, m.Attempt, true};
    } else if (roll < 45) {
      Live* l = Pick(true);
      if (!l) continue;
      const std::string id = l->messageID;
      live.erase(l->notification->ID);
      ExpectFreshEncode(queue->Ack(Bg(), id));
    } else if (roll < 52) {
      Live* l = Pick(true);
      if (!l) continue;
      l->inFlight = false;
      ExpectFreshEncode(queue->Nack(Bg(), l->messageID, true));
    } else if (roll < 57) {
      Live* l = Pick(true);
      if (!l) continue;
      const std::string id = l->messageID;
      live.erase(l->notification->ID);
      ExpectFreshEncode(queue->Nack(Bg(), id, false));
    } else if (roll < 58) {
      live.clear();
      ExpectFreshEncode(queue->Purge(Bg()));
    } else if (!live.empty()) {
      auto it = std::next(live.begin(), static_cast<std::ptrdiff_t>(random() % live.size()));
      // Unwritable only now and then, and repaired by the next change of its SentAt.
      const auto change = static_cast<OutOfBand>(random() % (roll < 60 ? 8 : 7));
      ChangeBehindTheQueue(*it->second.notification, change, random);
    }
  }
  for (auto& [id, l] : live) ChangeBehindTheQueue(*l.notification, OutOfBand::NoSentAt, random);
  ExpectFreshEncode(queue->Close());
  EXPECT_GT(lastWritten.size(), 2u);
  EXPECT_GT(unwritable, 0);
}

}  // namespace
}  // namespace orvane::queue
