// State files through loading: the bytes are written to a file that a persistent LocalQueue is
// built over. A file that loads must give back a queue whose messages can all be handed out and
// settled, and whose own state file, written on Close, loads to the same messages.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>

#include "internal/queue/local_queue.h"
#include "internal/queue/state_file.h"

namespace {

using orvane::Context;
using orvane::queue::LocalQueue;

// Small, so that files with more messages than room load past the capacity.
constexpr std::int64_t kBufferSize = 4;

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& statePath() {
  static const std::string path = [] {
    // tmpfs where there is one: every write ends in an fsync.
    char dir[] = "/dev/shm/orvane-state-fuzz-XXXXXX";
    char fallback[] = "/tmp/orvane-state-fuzz-XXXXXX";
    const char* made = ::mkdtemp(dir);
    if (!made) made = ::mkdtemp(fallback);
    check(made != nullptr);
    return std::string(made) + "/queue.json";
  }();
  return path;
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  check(std::fclose(f) == 0);
}

std::shared_ptr<LocalQueue> open(const std::string& path) {
  auto config = std::make_shared<orvane::domain::LocalQueueConfig>();
  config->BufferSize = kBufferSize;
  config->PersistToDisk = true;
  config->PersistPath = path;
  auto queue = orvane::queue::NewLocalQueue(config);
  return queue.ok() ? queue.value() : nullptr;
}

std::multiset<std::string> idsOnDisk(const std::string& path) {
  auto loaded = orvane::queue::ReadQueueState(path);
  check(loaded.ok());
  std::multiset<std::string> ids;
  for (const auto& message : *loaded) ids.insert(message->ID);
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = statePath();
  writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  const auto ctx = Context::Background();

  std::shared_ptr<LocalQueue> first = open(path);
  if (!first) return 0;
  auto waiting = first->Size(ctx);
  check(waiting.ok());
  const auto loaded = static_cast<std::size_t>(waiting.value());
  check(!first->Close());
  // What was loaded is written back whole.
  const std::multiset<std::string> written = idsOnDisk(path);
  check(written.size() == loaded);

  std::shared_ptr<LocalQueue> second = open(path);
  check(second != nullptr);
  auto again = second->Size(ctx);
  check(again.ok() && static_cast<std::size_t>(again.value()) == loaded);
  // Every message can be handed out and settled, the way a worker would.
  std::multiset<std::string> handedOut;
  for (std::size_t i = 0; i < loaded; ++i) {
    auto message = second->Dequeue(ctx);
    check(message.ok());
    handedOut.insert(message->ID);
    const orvane::Error settled = i % 2 == 0 ? second->Ack(ctx, message->ID)
                                             : second->Nack(ctx, message->ID, false);
    check(!settled);
  }
  check(handedOut == written);
  check(!second->Close());
  check(idsOnDisk(path).empty());
  return 0;
}
