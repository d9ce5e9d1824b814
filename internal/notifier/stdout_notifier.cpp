/*
 * Prints a notification to a C stream as one text block framed by separator lines. Send checks the
 * context, then the notification, has Block assemble the complete text in memory, and writes and
 * flushes it before reporting delivery. Block touches no stream, so the expected text can be had
 * without printing.
 */
#include "internal/notifier/stdout_notifier.h"

#include <fmt/format.h>

#include <iterator>

namespace orvane::notifier {
namespace {

constexpr std::string_view kSeparator = "========================================\n";
static_assert(kSeparator.size() == 41);

}  // namespace

StdoutNotifier::StdoutNotifier(std::FILE* out) : BaseNotifier(std::string(domain::NotificationTypeStdout)), out_(out) {}

std::string StdoutNotifier::Block(const domain::Notification& notification) {
  std::string block;
  std::size_t recipients = 0;
  for (const std::string& r : notification.Recipients) recipients += r.size() + 1;
  // Reserves once for the whole block. The labels take 68 of the 96 bytes and the priority's
  // digits fit in the rest; each recipient counts one extra byte for its space, so "alice" and
  // "bob" count 10 where 9 are used.
  block.reserve(2 * kSeparator.size() + 96 + notification.ID.size() + notification.Type.size() + recipients +
                notification.Subject.size() + notification.Body.size());
  auto out = std::back_inserter(block);
  block.append(kSeparator);
  fmt::format_to(out, "Notification ID: {}\nType: {}\nPriority: {}\nRecipients: [", notification.ID,
                 notification.Type, notification.Priority);
  for (std::size_t i = 0; i < notification.Recipients.size(); ++i) {
    if (i != 0) block.push_back(' ');
    block.append(notification.Recipients[i]);
  }
  block.append("]\nSubject: ").append(notification.Subject).append("\nBody:\n");
  block.append(notification.Body).append("\n");
  block.append(kSeparator);
  return block;
}

domain::Outcome StdoutNotifier::Send(const ContextPtr& ctx, const domain::Notification& notification) {
  // The context comes first, so an ended one is reported even if the notification is invalid too.
  if (Error err = ValidateContext(ctx)) return Refused(std::move(err));
  if (Error err = Validate(notification)) return Refused(std::move(err));
  const std::string block = Block(notification);
  // One fwrite holds the stream's lock for the whole block.
  std::fwrite(block.data(), 1, block.size(), out_);
  std::fflush(out_);
  return Delivered(notification, "Notification printed to stdout");
}

std::shared_ptr<StdoutNotifier> NewStdoutNotifier() { return std::make_shared<StdoutNotifier>(); }

}  // namespace orvane::notifier
