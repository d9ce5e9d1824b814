/*
 * Keeps a message's encoded text and re-encodes it only when needed. Refresh compares the current
 * values with the remembered ones, returns early on a match, and otherwise writes the text anew
 * and remembers what went into it.
 */
#include "internal/queue/cached_member.h"

#include <mutex>

#include "internal/domain/json_form.h"
#include "internal/platform/json/writer.h"

namespace orvane::queue {
namespace {

bool SameTime(const std::optional<Time>& a, const std::optional<Time>& b) {
  // Past this check both are set or both empty, so b is dereferenced only when it holds a value.
  if (a.has_value() != b.has_value()) return false;
  // The offset shows in the written text, so an equal instant in another zone is a change.
  return !a || a->Identical(*b);
}

}  // namespace

bool CachedMember::matchesLocked(const domain::QueueMessage& message) const {
  if (!valid_ || message.Attempt != attempt_) return false;
  const domain::Notification* n = message.Notification.get();
  if (!n) return true;
  return n->RetryCount == retryCount_ && n->Status == status_ && n->LastError == lastError_ &&
         SameTime(n->SentAt, sentAt_);
}

void CachedMember::rememberLocked(const domain::QueueMessage& message) {
  attempt_ = message.Attempt;
  if (const domain::Notification* n = message.Notification.get()) {
    status_.assign(n->Status);
    sentAt_ = n->SentAt;
    retryCount_ = n->RetryCount;
    lastError_.assign(n->LastError);
  }
}

Error CachedMember::Refresh(const domain::QueueMessage& message) {
  // Held through compare, encode and remember, so that text and remembered values describe the
  // same state; stays empty without a notification.
  std::unique_lock<domain::LeafLock> hold;
  if (message.Notification) hold = std::unique_lock(message.Notification->lock);
  if (matchesLocked(message)) return {};
  // Cleared before encoding, so that after a writer error the next Refresh encodes again.
  valid_ = false;
  text_.clear();
  json::Writer w(text_);
  w.Key(message.ID);
  domain::WriteQueueMessage(w, message);
  if (w.error()) return w.error();
  rememberLocked(message);
  valid_ = true;
  return {};
}

}  // namespace orvane::queue
