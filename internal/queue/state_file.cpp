/*
 * Saves a queue's messages as one JSON object and loads them back. On the way out,
 * EncodeQueueState builds the text, WriteQueueState puts it in place through a temporary file and
 * a rename, and SyncQueueState flushes the directory so that the rename lasts. On the way in,
 * ReadQueueState does it all: it reads the bytes, parses them, drops entries that cannot be
 * delivered and sorts the rest by age. Nothing is remembered between calls. The helpers report the
 * bare cause and the public functions wrap it with their context.
 */
#include "internal/queue/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "internal/domain/json_form.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/system/file_descriptor.h"
#include "internal/platform/system/system_error.h"

namespace orvane::queue {
namespace {

// A signal can interrupt open, which is then tried again. O_CLOEXEC keeps the descriptor from
// leaking into programs started by exec; the mode matters only with O_CREAT.
int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One write may take fewer bytes than offered: if 4 of 10 are accepted, the loop goes on with the
// remaining 6. On false, errno still holds the cause for the caller.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// "queue.json" gives ".", "/queue.json" gives "/" and "/var/q/queue.json" gives "/var/q". Without
// the second case a file in the root would yield an empty name.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error ReplaceFile(const std::string& path, std::string_view content) {
  const std::string temp = path + ".tmp";
  // O_TRUNC clears whatever an interrupted earlier replacement left behind. The name is fixed, so
  // two overlapping calls for one path would write into the same file.
  FileDescriptor file(OpenRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (file.get() < 0) return SystemError("open", temp, errno);
  // The errno value comes in as an argument, so it is read before unlink can overwrite it.
  auto fail = [&temp](std::string_view call, std::string_view what, int code) {
    ::unlink(temp.c_str());
    return SystemError(call, what, code);
  };
  // A file an operator gave other permissions keeps them across the replacement.
  struct stat existing {};
  // With no file at the path yet, stat fails and the mode given at creation stays. The mask strips
  // the file type bits.
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    if (::fchmod(file.get(), existing.st_mode & 07777) != 0) return fail("chmod", temp, errno);
  }
  if (!WriteAll(file.get(), content)) return fail("write", temp, errno);
  // The data must reach the disk before the rename, or a crash could leave the real name on
  // incomplete content.
  if (::fsync(file.get()) != 0) return fail("sync", temp, errno);
  // Some file systems report a failed write only at close, so the result counts here too.
  if (file.Close() != 0) return fail("close", temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", temp, errno);
  return {};
}

// The rename itself is durable only once the directory entry is on disk.
Error SyncDirectory(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  FileDescriptor directory(OpenRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (directory.get() < 0) return SystemError("open", dir, errno);
  if (::fsync(directory.get()) != 0) return SystemError("sync", dir, errno);
  return {};
}

// Reads the whole file; a missing file yields no content and no error.
Result<std::optional<std::string>> ReadWholeFile(const std::string& path) {
  FileDescriptor file(OpenRetrying(path.c_str(), O_RDONLY));
  if (file.get() < 0) {
    // Missing and empty differ: a missing file gives no value, while an empty one gives "", which
    // goes on to the parser.
    if (errno == ENOENT) return std::optional<std::string>();
    return SystemError("open", path, errno);
  }
  std::string content;
  struct stat info {};
  // The size is only a hint for the allocation. The loop reads until end of file, so a stale size
  // or a failed fstat does no harm.
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A directory can be opened read-only, so a directory at this path is noticed here and not
      // at the open.
      return SystemError("read", path, errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

Result<std::vector<MessageRef>> DecodeQueueState(std::string_view content) {
  Result<json::Node> parsed = json::Parse(content);
  if (!parsed) return parsed.error();
  const json::Node& root = *parsed;
  if (root.IsNull()) return std::vector<MessageRef>();
  if (root.kind() != json::Node::Kind::Object) {
    return Error::New(fmt::format("cannot decode {} into queue state", root.KindName()));
  }

  // A repeated member name keeps only its last value, as a map would.
  const auto& members = root.Members();
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(members.size());
  // For {"a":1,"b":2,"a":3} this leaves a at 2 and b at 1, so the loop below skips index 0.
  for (std::size_t i = 0; i < members.size(); ++i) last[members[i].first] = i;

  std::vector<MessageRef> messages;
  messages.reserve(last.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [name, value] = members[i];
    // A null in last place also drops the earlier values of the same name.
    if (last[name] != i || value.IsNull()) continue;
    auto message = std::make_shared<domain::QueueMessage>();
    // The message takes its id from its own value; the member name is not consulted. One
    // unreadable member fails the whole load.
    if (Error err = domain::ReadQueueMessage(value, *message)) return err;
    // Nothing could deliver a message without a notification.
    if (!message->Notification) continue;
    messages.push_back(std::move(message));
  }
  // Being stable, the sort keeps messages with equal EnqueuedAt in file order.
  std::stable_sort(messages.begin(), messages.end(),
                   [](const MessageRef& a, const MessageRef& b) { return a->EnqueuedAt < b->EnqueuedAt; });
  return messages;
}

}  // namespace

Error EncodeQueueState(std::vector<const domain::QueueMessage*>& messages, std::string& out) {
  // This reorders the caller's vector.
  std::sort(messages.begin(), messages.end(),
            [](const domain::QueueMessage* a, const domain::QueueMessage* b) { return a->ID < b->ID; });
  out.clear();
  json::Writer w(out);
  w.BeginObject();
  for (const domain::QueueMessage* message : messages) {
    w.Key(message->ID);
    if (message->Notification) {
      // Held for one message at a time, so that a status change cannot land in the middle of its
      // encoding.
      std::lock_guard hold(message->Notification->lock);
      domain::WriteQueueMessage(w, *message);
    } else {
      domain::WriteQueueMessage(w, *message);
    }
  }
  w.EndObject();
  if (w.error()) return Error::Wrap("failed to marshal queue state", w.error());
  return {};
}

Error WriteQueueState(const std::string& path, std::string_view content) {
  if (Error err = ReplaceFile(path, content)) return Error::Wrap("failed to write queue state", err);
  return {};
}

Error SyncQueueState(const std::string& path) {
  if (Error err = SyncDirectory(path)) return Error::Wrap("failed to write queue state", err);
  return {};
}

Result<std::vector<MessageRef>> ReadQueueState(const std::string& path) {
  Result<std::optional<std::string>> content = ReadWholeFile(path);
  if (!content) return Error::Wrap("failed to read queue state", content.error());
  if (!content->has_value()) return std::vector<MessageRef>();
  Result<std::vector<MessageRef>> messages = DecodeQueueState(**content);
  if (!messages) return Error::Wrap("failed to unmarshal queue state", messages.error());
  return messages;
}

}  // namespace orvane::queue
