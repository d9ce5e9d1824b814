/*
 * Runs a real service and a file-backed queue in a temporary directory for the lifetime of one
 * DeliveryRig. The constructor starts the workers, so a test first sets channels through
 * channels(), then calls Submit and waits with AwaitFinal. Workers ask SwitchableFactory for a
 * channel while the test may be changing it, hence its mutex. ExpectNothingLive then reads the
 * queue's state file directly to check that no message was left behind.
 */
#pragma once
// A running notification service over a persistent local queue and a registry whose channels a
// test may swap between deliveries, so that one service meets a series of faulty peers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "internal/domain/contracts.h"
#include "internal/queue/local_queue.h"
#include "internal/service/notification_service.h"

namespace orvane::fault {

// The channel registered for a type is whatever the test set last.
class SwitchableFactory final : public domain::NotifierFactory {
 public:
  // Replaces the channel for later lookups. A delivery that already holds the old one shares
  // ownership of it and can finish with it.
  void Set(const std::string& type, domain::NotifierPtr notifier) {
    std::lock_guard guard(mu_);
    notifiers_[type] = std::move(notifier);
  }
  Result<domain::NotifierPtr> Create(std::string_view type) override {
    std::lock_guard guard(mu_);
    const auto found = notifiers_.find(std::string(type));
    if (found == notifiers_.end()) return Error::New("unsupported notification type: " + std::string(type));
    return found->second;
  }
  // Registering a type twice replaces the channel and succeeds, so this registry never reports a
  // duplicate.
  Error RegisterNotifier(std::string_view type, domain::NotifierPtr notifier) override {
    Set(std::string(type), std::move(notifier));
    return {};
  }
  std::vector<domain::NotificationType> SupportedTypes() override {
    std::lock_guard guard(mu_);
    std::vector<domain::NotificationType> types;
    for (const auto& entry : notifiers_) types.push_back(entry.first);
    return types;
  }

 private:
  std::mutex mu_;
  std::map<std::string, domain::NotifierPtr> notifiers_;
};

class DeliveryRig {
 public:
  explicit DeliveryRig(int workers = 2) {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/orvane-fault-XXXXXX";
    dir_ = ::mkdtemp(pattern) ? pattern : "";
    auto config = std::make_shared<domain::LocalQueueConfig>();
    config->BufferSize = 100;
    config->PersistToDisk = true;
    // Depends on dir_, which therefore has to be set first.
    config->PersistPath = statePath();
    auto queue = queue::NewLocalQueue(config);
    EXPECT_TRUE(queue.ok()) << queue.error().Message();
    queue_ = queue.ok() ? *queue : nullptr;
    service_ = service::NewNotificationService(factory_, queue_, workers);
    // The workers are running when the constructor returns; root_ is already set up because
    // members are initialised before this body.
    EXPECT_FALSE(service_->Start(root_.ctx));
  }
  ~DeliveryRig() {
    root_.cancel();  // wakes idle workers at once
    (void)service_->Stop();
    // With an error code, remove_all reports failures there instead of throwing file system errors
    // out of the destructor.
    std::error_code ignored;
    // Comes after Stop, because the queue keeps its state file in this directory. The name is
    // empty if the directory could not be created, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  // Copies would share one directory, and the first to be destroyed would delete it under the
  // other.
  DeliveryRig(const DeliveryRig&) = delete;
  DeliveryRig& operator=(const DeliveryRig&) = delete;

  SwitchableFactory& channels() { return *factory_; }
  service::NotificationService& service() { return *service_; }
  std::string statePath() const { return dir_ + "/queue.json"; }

  // Submits a notification and returns its ID; the submission must be accepted.
  std::string Submit(std::string type, std::vector<std::string> recipients, std::int64_t maxRetries,
                     std::string subject = "disk space", std::string body = "volume /var is 91% full") {
    auto n = std::make_shared<domain::Notification>();
    // IDs run "n-1", "n-2" and so on within one rig. The counter has no lock, so submit from one
    // thread at a time.
    n->ID = "n-" + std::to_string(++submitted_);
    n->Type = std::move(type);
    n->Status = "pending";
    n->Subject = std::move(subject);
    n->Body = std::move(body);
    n->Recipients = std::move(recipients);
    n->MaxRetries = maxRetries;
    const domain::Outcome outcome = service_->Send(Context::Background(), n);
    EXPECT_FALSE(outcome.error) << outcome.error.Message();
    EXPECT_TRUE(outcome.result && outcome.result->Success);
    return n->ID;
  }

  // The stored notification once it is "sent" or "failed"; fails the test after a generous wait.
  domain::Notification AwaitFinal(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto stored = service_->GetNotification(Context::Background(), id);
      EXPECT_TRUE(stored.ok()) << "notification lost from the store: " << id;
      if (!stored.ok()) return {};
      // Checked before the deadline, so a notification that became final during the last sleep
      // still passes.
      if (stored->Status == "sent" || stored->Status == "failed") return *stored;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << id << " still " << stored->Status;
        return *stored;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Once every notification is final nothing may be left live in the state file.
  void ExpectNothingLive() {
    // Polls instead of reading once, so a file that is updated shortly after the last status
    // change still passes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string content;
    while (std::chrono::steady_clock::now() < deadline) {
      content = ReadFile(statePath());
      // The comparison is exact: an empty JSON object with no spaces or line end. A missing file
      // reads as an empty string and does not pass.
      if (content == "{}") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "state file still holds live messages: " << content;
  }

  static std::string ReadFile(const std::string& path) {
    std::string content;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      char buffer[4096];
      // Appending by the returned count keeps a short last block, and any zero bytes, intact.
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
      std::fclose(f);
    }
    return content;
  }

 private:
  std::string dir_;
  std::shared_ptr<SwitchableFactory> factory_ = std::make_shared<SwitchableFactory>();
  std::shared_ptr<queue::LocalQueue> queue_;
  std::shared_ptr<service::NotificationService> service_;
  // Passed to Start and cancelled by the destructor before Stop, so that the workers have ended
  // before the members are destroyed.
  ContextWithCancel root_ = WithCancel(Context::Background());
  int submitted_ = 0;
};

}  // namespace orvane::fault
