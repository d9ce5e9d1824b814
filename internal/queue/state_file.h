#pragma once
// The queue's state file: one compact JSON object mapping each live message's id to the
// message, members in byte order of their names, "{}" when the queue is empty.

#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/notification.h"
#include "internal/platform/errors/error.h"
#include "internal/queue/message_fifo.h"

namespace orvane::queue {

// Encodes `messages` (sorted here) into `out`. Each notification is read under its own lock.
// Fails with "failed to marshal queue state: %w".
Error EncodeQueueState(std::vector<const domain::QueueMessage*>& messages, std::string& out);

// Replaces the file at `path` with `content` through a temporary file in the same directory
// that is flushed and renamed over it, so the file holds either its old or its new content
// whole. The replacement survives a crash once a later SyncQueueState has returned. Calls for
// one path must not overlap. Fails with "failed to write queue state: %w".
Error WriteQueueState(const std::string& path, std::string_view content);
// Flushes the directory entry of the replacements made so far; may overlap the next
// WriteQueueState. Fails with "failed to write queue state: %w".
Error SyncQueueState(const std::string& path);

// The messages of the file at `path` worth loading, oldest first; none when the file does not
// exist. Members that are null or carry no notification are left out. Fails with
// "failed to read queue state: %w" or "failed to unmarshal queue state: %w".
Result<std::vector<MessageRef>> ReadQueueState(const std::string& path);

}  // namespace orvane::queue
