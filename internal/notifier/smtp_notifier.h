#pragma once
// The e-mail channel ("email"): one plain-text message to all of a notification's recipients,
// handed to the configured SMTP server (STARTTLS when offered, AUTH PLAIN).

#include <memory>
#include <string>

#include "internal/notifier/base_notifier.h"
#include "internal/notifier/settings.h"
#include "internal/platform/smtp/client.h"

namespace orvane::notifier {

class SMTPNotifier final : public BaseNotifier {
 public:
  // Use NewSMTPNotifier, which checks `config` first.
  SMTPNotifier(std::shared_ptr<SMTPConfig> config, smtp::ClientOptions options);

  domain::Outcome Send(const ContextPtr& ctx, const domain::Notification& notification) override;
  // The base checks, then a subject and a body.
  Error Validate(const domain::Notification& notification) const override;

  // The message handed to the server: From, To, Subject and MIME header lines, an empty line,
  // the body unchanged.
  std::string buildMessage(const domain::Notification& notification) const;

 private:
  const std::shared_ptr<SMTPConfig> config;  // shared with the configuration; only read here
  const smtp::Client client;
};

// Fails without a record, a host or a sender; a port of 0 becomes 587, in `config` itself.
// `options` bound the exchange (30 seconds by default) and choose the trusted certificates.
Result<std::shared_ptr<SMTPNotifier>> NewSMTPNotifier(std::shared_ptr<SMTPConfig> config,
                                                      smtp::ClientOptions options = {});

}  // namespace orvane::notifier
