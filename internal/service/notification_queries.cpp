// The store's queries and the operator's cancel and retry.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal/service/notification_service.h"

namespace orvane::service {

namespace {

using domain::Notification;
using domain::NotificationFilter;

constexpr std::string_view kAlreadySent = "notification already sent";

Error notFound(std::string_view id) { return Error::New(fmt::format("notification not found: {}", id)); }

template <typename List>
bool contains(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Adds one to the entry under `key`, creating it on first sight; the key is copied only then.
using Tally = std::map<std::string, std::int64_t, std::less<>>;
void count(Tally& tally, std::string_view key) {
  const auto found = tally.find(key);
  if (found != tally.end()) {
    ++found->second;
  } else {
    tally.emplace(std::string(key), 1);
  }
}

}  // namespace

bool NotificationService::matchesFilter(const Notification& n, const NotificationFilter& f) {
  // The fixed fields first, without the record's lock.
  if (!f.IDs.empty() && !contains(f.IDs, n.ID)) return false;
  if (!f.Types.empty() && !contains(f.Types, n.Type)) return false;
  if (!f.Recipients.empty() &&
      std::none_of(f.Recipients.begin(), f.Recipients.end(),
                   [&](const std::string& wanted) { return contains(n.Recipients, wanted); })) {
    return false;
  }
  if (f.CreatedAfter && n.CreatedAt < *f.CreatedAfter) return false;
  if (f.CreatedBefore && n.CreatedAt > *f.CreatedBefore) return false;
  if (f.Statuses.empty()) return true;
  std::lock_guard recordLock(n.lock);
  return contains(f.Statuses, n.Status);
}

Result<Notification> NotificationService::GetNotification(const ContextPtr& /*ctx*/, std::string_view id) {
  std::shared_lock lock(mu);
  const Notification* n = findLocked(id);
  if (n == nullptr) return notFound(id);
  return n->Snapshot();
}

template <typename Visit>
void NotificationService::walkStore(Visit&& visit) const {
  std::size_t next = 0;
  for (;;) {
    std::shared_lock lock(mu);
    const std::size_t end = std::min(notifications.size(), next + kWalkStretch);
    if (next >= end) return;
    for (; next < end; ++next) visit(notifications[next]);
  }
}

Result<std::vector<Notification>> NotificationService::ListNotifications(const ContextPtr& /*ctx*/,
                                                                         const NotificationFilter& filter) {
  // The page starts at the offset or at 0, so with a limit it lies within the first
  // offset + limit matches: only those are kept, the rest are only counted.
  const bool bounded = filter.Limit > 0;
  const std::int64_t wanted = bounded ? std::max<std::int64_t>(filter.Offset, 0) + filter.Limit : 0;
  std::vector<domain::NotificationPtr> matches;
  if (bounded) matches.reserve(static_cast<std::size_t>(std::min<std::int64_t>(wanted, 1024)));
  std::int64_t total = 0;
  walkStore([&](const domain::NotificationPtr& n) {
    if (!matchesFilter(*n, filter)) return;
    if (!bounded || total < wanted) matches.push_back(n);
    ++total;
  });
  // An offset at or beyond the end, like one of 0 or less, drops nothing.
  const std::int64_t first = filter.Offset > 0 && filter.Offset < total ? filter.Offset : 0;
  const std::int64_t remaining = total - first;
  const std::int64_t kept = bounded && filter.Limit < remaining ? filter.Limit : remaining;
  std::vector<Notification> result;
  result.reserve(static_cast<std::size_t>(kept));
  for (std::int64_t i = first; i < first + kept; ++i) result.push_back(matches[static_cast<std::size_t>(i)]->Snapshot());
  return result;
}

Error NotificationService::CancelNotification(const ContextPtr& /*ctx*/, std::string_view id) {
  std::unique_lock lock(mu);
  Notification* n = findLocked(id);
  if (n == nullptr) return notFound(id);
  std::lock_guard recordLock(n->lock);
  if (n->Status == domain::StatusSent) return Error::New(std::string(kAlreadySent));
  n->Status = domain::StatusFailed;
  n->LastError = domain::CancelledByUser;
  n->cancelled = true;
  return {};
}

domain::Outcome NotificationService::RetryNotification(const ContextPtr& ctx, std::string_view id) {
  domain::NotificationPtr stored;
  {
    // Look-up, the "sent" check and the reset under one exclusive hold, so that a delivery
    // finishing in between cannot be queued again.
    std::unique_lock lock(mu);
    const std::size_t* position = positions.Find(id);
    if (position == nullptr) return {std::nullopt, notFound(id)};
    stored = notifications[*position];
    std::lock_guard recordLock(stored->lock);
    if (stored->Status == domain::StatusSent) {
      domain::NotificationResult refused;
      refused.NotificationID = std::string(id);
      refused.Success = false;
      refused.Error = kAlreadySent;
      refused.SentAt = Time::Now();
      return {std::move(refused), Error::New(std::string(kAlreadySent))};
    }
    stored->RetryCount = 0;
    stored->Status = domain::StatusPending;
    stored->cancelled = false;
  }
  return Send(ctx, std::move(stored));
}

Result<domain::NotificationStats> NotificationService::GetStats(const ContextPtr& /*ctx*/) {
  domain::NotificationStats stats;
  Tally byType;
  Tally byStatus;
  walkStore([&](const domain::NotificationPtr& n) {
    count(byType, n->Type);
    std::lock_guard recordLock(n->lock);
    const std::string_view status = n->Status;
    if (status == domain::StatusSent) {
      ++stats.TotalSent;
    } else if (status == domain::StatusFailed) {
      ++stats.TotalFailed;
    } else if (status == domain::StatusPending) {
      ++stats.TotalPending;
    } else if (status == domain::StatusQueued) {
      ++stats.TotalQueued;
    }
    count(byStatus, status);
  });
  stats.ByType.insert(byType.begin(), byType.end());
  stats.ByStatus.insert(byStatus.begin(), byStatus.end());
  return stats;
}

}  // namespace orvane::service
