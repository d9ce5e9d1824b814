#pragma once
// What differs between `server` and `tavrel` in the start-up and shutdown they share: the texts
// of their lines and the form of the ntfy channel. Everything else is the same code.

#include <string_view>

#include "internal/notifier/ntfy_notifier.h"

namespace orvane::cmd {

struct ProgramText {
  // Prefix of the warning for a channel section that its constructor rejects, followed by the
  // channel name ("SMTP", "Slack", "Ntfy") and " notifier: %v".
  std::string_view createFailed;
  notifier::NtfyFlavor ntfyFlavor;
};

inline constexpr ProgramText kServerText{"Failed to create ", notifier::NtfyFlavor::Current};
inline constexpr ProgramText kTavrelText{"Warning: failed to create ", notifier::NtfyFlavor::Tavrel};

}  // namespace orvane::cmd
