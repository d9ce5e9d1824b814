// Local queue: the enqueue -> dequeue -> ack cycle, and submissions over 1,000 live messages
// with the state file off and on. Each /threads:N run shares one queue among N submitters, so
// with the state file on, the rate at 8 threads over the rate at 1 shows how many changes one
// write carries (a queue that wrote once per change could not go faster with more threads).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "internal/queue/local_queue.h"
#include "internal/queue/state_file.h"

namespace orvane::queue {
namespace {

constexpr int kLiveMessages = 1000;

domain::NotificationPtr makeNotification(std::int64_t serial) {
  auto n = std::make_shared<domain::Notification>();
  n->ID = "00000000-0000-4000-8000-" + std::to_string(100000000000 + serial);
  n->Type = "email";
  n->Status = "pending";
  n->Subject = "Your order has shipped";
  n->Body = std::string(220, 'x');
  n->Recipients = {"user@example.com"};
  n->Priority = 1;
  n->CreatedAt = Time::FromUnix(1700000000, 123456789, 3600);
  n->MaxRetries = 3;
  return n;
}

std::string stateDirectory() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/queue-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

// One queue per (persistence, thread count) run, built by the first thread to arrive and
// prefilled with the live messages that every state-file write has to carry.
std::shared_ptr<LocalQueue> sharedQueue(bool persist, int threads) {
  static std::mutex mu;
  static std::shared_ptr<LocalQueue> queues[2][65];
  std::lock_guard lock(mu);
  auto& slot = queues[persist][threads];
  if (!slot) {
    auto config = std::make_shared<domain::LocalQueueConfig>();
    config->BufferSize = 10000;
    config->PersistToDisk = persist;
    config->PersistPath = stateDirectory() + "/state-" + std::to_string(threads) + ".json";
    std::filesystem::remove(config->PersistPath);
    slot = *NewLocalQueue(config);
    std::vector<domain::NotificationPtr> live;
    for (int i = 0; i < kLiveMessages; ++i) live.push_back(makeNotification(i));
    if (Error err = slot->EnqueueBatch(Context::Background(), live)) std::abort();
  }
  return slot;
}

void BM_EnqueueDequeueAck(benchmark::State& state) {
  auto queue = *NewLocalQueue(nullptr);
  const ContextPtr ctx = Context::Background();
  const auto n = makeNotification(1);
  for (auto _ : state) {
    if (queue->Enqueue(ctx, n)) state.SkipWithError("enqueue failed");
    auto m = queue->Dequeue(ctx);
    if (!m.ok() || queue->Ack(ctx, m->ID)) state.SkipWithError("dequeue or ack failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueDequeueAck);

// One submission per iteration: Enqueue, then a Dequeue and Ack that keep the live count at
// 1,000, so with the state file on each iteration asks for two writes of ~1,000 messages.
void BM_Submit(benchmark::State& state) {
  const bool persist = state.range(0) != 0;
  auto queue = sharedQueue(persist, state.threads());
  const ContextPtr ctx = Context::Background();
  std::int64_t serial = 1000000 * (state.thread_index() + 1);
  for (auto _ : state) {
    if (queue->Enqueue(ctx, makeNotification(serial++))) state.SkipWithError("enqueue failed");
    auto m = queue->Dequeue(ctx);
    if (!m.ok() || queue->Ack(ctx, m->ID)) state.SkipWithError("dequeue or ack failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Submit)->ArgName("persist")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->Threads(32)->Threads(64)->UseRealTime();

// The two halves of one state-file write over the live messages: encoding, and the durable
// replacement of the file (temporary file, fsync, rename, directory fsync).
std::vector<domain::QueueMessage> liveMessages() {
  std::vector<domain::QueueMessage> messages(kLiveMessages);
  for (int i = 0; i < kLiveMessages; ++i) {
    messages[i].ID = "10000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    messages[i].Notification = makeNotification(i);
    messages[i].EnqueuedAt = 1700000000;
  }
  return messages;
}

void BM_EncodeState(benchmark::State& state) {
  const auto messages = liveMessages();
  std::vector<const domain::QueueMessage*> view;
  std::string out;
  for (auto _ : state) {
    view.clear();
    for (const auto& m : messages) view.push_back(&m);
    if (EncodeQueueState(view, out)) state.SkipWithError("encode failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeState);

void BM_WriteState(benchmark::State& state) {
  const auto messages = liveMessages();
  std::vector<const domain::QueueMessage*> view;
  for (const auto& m : messages) view.push_back(&m);
  std::string out;
  if (EncodeQueueState(view, out)) std::abort();
  const std::string path = stateDirectory() + "/write.json";
  for (auto _ : state) {
    if (WriteQueueState(path, out) || SyncQueueState(path)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteState)->UseRealTime();

}  // namespace
}  // namespace orvane::queue

BENCHMARK_MAIN();
