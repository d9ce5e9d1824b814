// Notification service over the local queue: delivery round trips with ten workers and an
// instant channel, batch submission, the store's list and stats walks, and resident memory per
// stored notification. The *Reference benchmarks run the same queue work without the service.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/queue/local_queue.h"
#include "internal/service/notification_service.h"

namespace orvane {
namespace {

using domain::NotificationPtr;

class InstantChannel final : public domain::Notifier {
 public:
  domain::Outcome Send(const ContextPtr&, const domain::Notification& n) override {
    delivered.fetch_add(1, std::memory_order_relaxed);
    domain::NotificationResult result;
    result.NotificationID = n.ID;
    result.Success = true;
    return {std::move(result), {}};
  }
  Error Close() override { return {}; }
  domain::NotificationType Type() const override { return "stdout"; }
  Error Validate(const domain::Notification&) const override { return {}; }
  std::atomic<std::int64_t> delivered{0};
};

class OneChannel final : public domain::NotifierFactory {
 public:
  explicit OneChannel(domain::NotifierPtr channel) : channel_(std::move(channel)) {}
  Result<domain::NotifierPtr> Create(std::string_view type) override {
    if (type == "stdout") return channel_;
    return Error::New("unsupported notification type: " + std::string(type));
  }
  Error RegisterNotifier(std::string_view, domain::NotifierPtr) override { return {}; }
  std::vector<domain::NotificationType> SupportedTypes() override { return {"stdout"}; }

 private:
  domain::NotifierPtr channel_;
};

// About 300 bytes of text: a 36-character ID, type, status, subject, a 220-character body and
// one recipient.
constexpr std::size_t kTextBytes = 36 + 6 + 7 + 24 + 220 + 17;

NotificationPtr makeNotification(std::int64_t serial) {
  auto n = std::make_shared<domain::Notification>();
  char id[40];
  std::snprintf(id, sizeof id, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(serial >> 32),
                static_cast<unsigned long long>(serial));
  n->ID = id;
  n->Type = "stdout";
  n->Status = "pending";
  n->Subject = "Deployment finished #42";
  n->Body = std::string(220, 'b');
  n->Recipients = {"ops@example.org00"};
  n->CreatedAt = Time::Now();
  n->MaxRetries = 3;
  return n;
}

std::vector<NotificationPtr> makeBatch(std::int64_t& serial, std::size_t count) {
  std::vector<NotificationPtr> batch;
  batch.reserve(count);
  for (std::size_t i = 0; i < count; ++i) batch.push_back(makeNotification(serial++));
  return batch;
}

std::shared_ptr<queue::LocalQueue> makeQueue(std::int64_t bufferSize) {
  auto config = std::make_shared<domain::LocalQueueConfig>();
  config->BufferSize = bufferSize;
  auto q = queue::NewLocalQueue(config);
  if (!q.ok()) {
    std::fprintf(stderr, "%s\n", q.error().Message().c_str());
    std::abort();
  }
  return q.value();
}

void waitFor(const std::atomic<std::int64_t>& counter, std::int64_t target) {
  while (counter.load(std::memory_order_relaxed) < target) std::this_thread::yield();
}

struct RunningService {
  explicit RunningService(std::int64_t bufferSize, bool start = true)
      : queue(makeQueue(bufferSize)),
        channel(std::make_shared<InstantChannel>()),
        service(service::NewNotificationService(std::make_shared<OneChannel>(channel), queue, 10)) {
    if (start) service->Start(root.ctx);
  }
  ~RunningService() {
    root.cancel();
    service->Stop();
  }
  ContextWithCancel root = WithCancel(Context::Background());
  std::shared_ptr<queue::LocalQueue> queue;
  std::shared_ptr<InstantChannel> channel;
  std::shared_ptr<service::NotificationService> service;
};

// Runs first, while the heap holds nothing freed by other benchmarks.
std::int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A million notifications submitted in batches and delivered; reports resident bytes per
// stored notification, in all and beyond its own text.
void BM_MemoryPerStoredNotification(benchmark::State& state) {
  constexpr std::int64_t kCount = 1000000;
  for (auto _ : state) {
    const std::int64_t before = residentBytes();
    {
      RunningService running(1000);
      const ContextPtr ctx = Context::Background();
      std::int64_t serial = 0;
      while (serial < kCount) running.service->SendBatch(ctx, makeBatch(serial, 500));
      waitFor(running.channel->delivered, kCount);
      const double perNotification = static_cast<double>(residentBytes() - before) / kCount;
      state.counters["bytes_per_notification"] = perNotification;
      state.counters["bytes_beyond_text"] = perNotification - static_cast<double>(kTextBytes);
      state.counters["sizeof_notification"] = sizeof(domain::Notification);
    }
  }
}
BENCHMARK(BM_MemoryPerStoredNotification)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A queue that takes every notification and keeps none: only the store is left to time.
class DiscardingQueue final : public domain::Queue {
 public:
  Error Ack(const ContextPtr&, std::string_view) override { return {}; }
  Error Close() override { return {}; }
  Result<domain::QueueMessage> Dequeue(const ContextPtr& ctx) override {
    ctx->Wait();
    return ctx->Err();
  }
  Error Enqueue(const ContextPtr&, const domain::NotificationPtr&) override { return {}; }
  Error EnqueueBatch(const ContextPtr&, const std::vector<domain::NotificationPtr>&) override { return {}; }
  Error HealthCheck(const ContextPtr&) override { return {}; }
  Error Nack(const ContextPtr&, std::string_view, bool) override { return {}; }
  Error Purge(const ContextPtr&) override { return {}; }
  Result<std::int64_t> Size(const ContextPtr&) override { return std::int64_t{0}; }
};

// A service over a DiscardingQueue: nothing but the store between Send and its return.
std::shared_ptr<service::NotificationService> storeOnlyService() {
  return service::NewNotificationService(std::make_shared<OneChannel>(std::make_shared<InstantChannel>()),
                                         std::make_shared<DiscardingQueue>(), 1);
}

// Sends every notification of `batch` one at a time; the longest single Send, in microseconds.
double longestSend(service::NotificationService& service, std::vector<NotificationPtr>& batch) {
  const ContextPtr ctx = Context::Background();
  double worst = 0;
  for (auto& n : batch) {
    const auto start = std::chrono::steady_clock::now();
    service.Send(ctx, std::move(n));
    worst = std::max(worst, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return worst;
}

// The longest single Send while the store grows to two million notifications: a store whose
// index grows all at once stalls every submission while it does.
void BM_WorstSendWhileTheStoreGrows(benchmark::State& state) {
  constexpr std::int64_t kCount = 2000000;
  for (auto _ : state) {
    auto service = storeOnlyService();
    std::int64_t serial = 0;
    double worst = 0;
    while (serial < kCount) {
      state.PauseTiming();
      auto batch = makeBatch(serial, 10000);
      state.ResumeTiming();
      worst = std::max(worst, longestSend(*service, batch));
    }
    state.counters["worst_send_us"] = worst;
  }
}
BENCHMARK(BM_WorstSendWhileTheStoreGrows)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The longest single Send while another thread asks for the statistics over and over, with a
// million notifications stored: a walk that held the store's lock throughout would keep every
// submission waiting for all of it.
void BM_WorstSendDuringStats(benchmark::State& state) {
  constexpr std::int64_t kStored = 1000000;
  constexpr std::int64_t kTimed = 200000;
  for (auto _ : state) {
    state.PauseTiming();
    auto service = storeOnlyService();
    const ContextPtr ctx = Context::Background();
    std::int64_t serial = 0;
    while (serial < kStored) service->SendBatch(ctx, makeBatch(serial, 10000));
    auto batch = makeBatch(serial, kTimed);
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done.load(std::memory_order_relaxed)) service->GetStats(ctx);
    });
    state.ResumeTiming();
    const double worst = longestSend(*service, batch);
    done = true;
    reader.join();
    state.counters["worst_send_us"] = worst;
  }
}
BENCHMARK(BM_WorstSendDuringStats)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kRoundTripBatch = 10000;

// Each iteration submits kRoundTripBatch notifications one by one and waits until `settled`
// has counted all of them.
template <typename Submit>
void roundTrips(benchmark::State& state, const std::atomic<std::int64_t>& settled, Submit submit) {
  std::int64_t serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = makeBatch(serial, kRoundTripBatch);
    state.ResumeTiming();
    for (auto& n : batch) submit(std::move(n));
    waitFor(settled, serial);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRoundTripBatch));
}

// Send one at a time from one submitter; ten workers dequeue, deliver, ack and re-file.
void BM_ServiceRoundTrip(benchmark::State& state) {
  RunningService running(1000);
  const ContextPtr ctx = Context::Background();
  roundTrips(state, running.channel->delivered, [&](NotificationPtr n) { running.service->Send(ctx, std::move(n)); });
}
BENCHMARK(BM_ServiceRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with as many submitters as the REST server has I/O threads, each sending its share
// one at a time: the contention that a busy REST endpoint puts on the store and the queue.
void BM_ServiceRoundTripManySubmitters(benchmark::State& state) {
  constexpr std::size_t kSubmitters = 16;
  RunningService running(1000);
  const ContextPtr ctx = Context::Background();
  std::int64_t serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<NotificationPtr>> shares;
    for (std::size_t i = 0; i < kSubmitters; ++i) shares.push_back(makeBatch(serial, kRoundTripBatch / kSubmitters));
    state.ResumeTiming();
    std::vector<std::thread> submitters;
    for (auto& share : shares) {
      submitters.emplace_back([&running, &ctx, &share] {
        for (auto& n : share) running.service->Send(ctx, std::move(n));
      });
    }
    for (auto& t : submitters) t.join();
    waitFor(running.channel->delivered, serial);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRoundTripBatch / kSubmitters * kSubmitters));
}
BENCHMARK(BM_ServiceRoundTripManySubmitters)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same queue traffic without the service: ten threads Dequeue and Ack.
void BM_QueueRoundTripReference(benchmark::State& state) {
  auto q = makeQueue(1000);
  ContextWithCancel root = WithCancel(Context::Background());
  std::atomic<std::int64_t> acked{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 10; ++i) {
    consumers.emplace_back([&] {
      while (!root.ctx->Done()) {
        auto message = q->Dequeue(root.ctx);
        if (!message.ok()) continue;
        q->Ack(root.ctx, message->ID);
        acked.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const ContextPtr ctx = Context::Background();
  roundTrips(state, acked, [&](const NotificationPtr& n) { q->Enqueue(ctx, n); });
  root.cancel();
  q->Close();
  for (auto& t : consumers) t.join();
}
BENCHMARK(BM_QueueRoundTripReference)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kBatch = 100;
constexpr std::int64_t kBatchBuffer = 1 << 20;

// Each iteration submits one batch of kBatch; untimed, the queue is emptied every 100 batches
// so that it never fills.
template <typename Submit>
void batchSubmissions(benchmark::State& state, domain::Queue& q, Submit submit) {
  const ContextPtr ctx = Context::Background();
  std::int64_t serial = 0;
  std::vector<std::vector<NotificationPtr>> batches;
  for (auto _ : state) {
    if (batches.empty()) {
      state.PauseTiming();
      q.Purge(ctx);
      for (int i = 0; i < 100; ++i) batches.push_back(makeBatch(serial, kBatch));
      state.ResumeTiming();
    }
    submit(std::move(batches.back()));
    batches.pop_back();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
}

// SendBatch into a queue with room for every message and no workers: filing plus queuing.
void BM_SendBatch(benchmark::State& state) {
  RunningService running(kBatchBuffer, false);
  const ContextPtr ctx = Context::Background();
  batchSubmissions(state, *running.queue, [&](std::vector<NotificationPtr> batch) {
    auto results = running.service->SendBatch(ctx, std::move(batch));
    benchmark::DoNotOptimize(results);
  });
}
BENCHMARK(BM_SendBatch);

void BM_EnqueueBatchReference(benchmark::State& state) {
  auto q = makeQueue(kBatchBuffer);
  const ContextPtr ctx = Context::Background();
  batchSubmissions(state, *q, [&](std::vector<NotificationPtr> batch) {
    benchmark::DoNotOptimize(q->EnqueueBatch(ctx, batch));
  });
}
BENCHMARK(BM_EnqueueBatchReference);

// 100,000 stored notifications, 1% of them "failed".
struct FilledStore {
  FilledStore() : running(kStored + 1, false) {
    const ContextPtr ctx = Context::Background();
    std::int64_t serial = 0;
    for (std::int64_t i = 0; i < kStored; i += 1000) {
      auto batch = makeBatch(serial, 1000);
      running.service->SendBatch(ctx, batch);
      for (std::size_t k = 0; k < batch.size(); k += 100) batch[k]->SetStatus("failed");
    }
  }
  static constexpr std::int64_t kStored = 100000;
  RunningService running;
};

void BM_ListByStatus100k(benchmark::State& state) {
  FilledStore store;
  const ContextPtr ctx = Context::Background();
  domain::NotificationFilter filter;
  filter.Statuses = {"failed"};
  for (auto _ : state) {
    auto listed = store.running.service->ListNotifications(ctx, filter);
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations() * FilledStore::kStored);
}
BENCHMARK(BM_ListByStatus100k)->Unit(benchmark::kMillisecond);

void BM_Stats100k(benchmark::State& state) {
  FilledStore store;
  const ContextPtr ctx = Context::Background();
  for (auto _ : state) {
    auto stats = store.running.service->GetStats(ctx);
    benchmark::DoNotOptimize(stats);
  }
  state.SetItemsProcessed(state.iterations() * FilledStore::kStored);
}
BENCHMARK(BM_Stats100k)->Unit(benchmark::kMillisecond);


}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
