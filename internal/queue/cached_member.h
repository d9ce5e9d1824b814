#pragma once
// One live message's member of the state file, "<id>":{...}, kept encoded between writes
// together with the values it was encoded from that can still change: the message's Attempt
// and its notification's delivery state. The service changes that state without telling the
// queue (a cancel, say), so each write checks the current values rather than trusting the
// queue's own operations to say when the text went stale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/notification.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/time/time_point.h"

namespace orvane::queue {

class CachedMember {
 public:
  // Brings the text up to date with `message`, encoding it again only when something it was
  // encoded from has changed. Reads the notification under its own lock. On failure (the
  // writer's error) the text is unusable until a later Refresh succeeds.
  Error Refresh(const domain::QueueMessage& message);
  std::string_view Text() const noexcept { return text_; }

 private:
  bool matchesLocked(const domain::QueueMessage& message) const;
  void rememberLocked(const domain::QueueMessage& message);

  std::string text_;
  bool valid_ = false;
  std::int64_t attempt_ = 0;
  std::string status_;
  std::optional<Time> sentAt_;
  std::int64_t retryCount_ = 0;
  std::string lastError_;
};

}  // namespace orvane::queue
