/*
 * Sends a notification as one plain-text e-mail to all its recipients together. NewSMTPNotifier
 * checks the settings and fills in the port; Send then validates the notification, the addresses
 * and the subject before it builds the message and hands it to the SMTP client. The settings
 * record is shared, not copied, and is read on every send.
 */
#include "internal/notifier/smtp_notifier.h"

#include <boost/json/array.hpp>
#include <fmt/format.h>

namespace orvane::notifier {

SMTPNotifier::SMTPNotifier(std::shared_ptr<SMTPConfig> config, smtp::ClientOptions options)
    : BaseNotifier(std::string(domain::NotificationTypeEmail)), config(std::move(config)), client(std::move(options)) {}

// The base checks run first, so their errors win over a missing subject or body. Unlike the Slack
// channel, both texts are required.
Error SMTPNotifier::Validate(const domain::Notification& notification) const {
  if (Error err = BaseNotifier::Validate(notification)) return err;
  if (notification.Subject.empty()) return Error::New("email subject is required");
  if (notification.Body.empty()) return Error::New("email body is required");
  return Error();
}

// Copies values in as they are, so Send must have checked the subject before calling it.
std::string SMTPNotifier::buildMessage(const domain::Notification& notification) const {
  std::string message;
  // Only a size estimate, with 32 bytes per address; a longer list merely costs a reallocation.
  message.reserve(128 + config->From.size() + notification.Subject.size() + notification.Body.size() +
                  notification.Recipients.size() * 32);
  message.append("From: ").append(config->From).append("\r\n");
  message.append("To: ");
  for (std::size_t i = 0; i < notification.Recipients.size(); ++i) {
    if (i != 0) message.append(", ");
    message.append(notification.Recipients[i]);
  }
  message.append("\r\n");
  message.append("Subject: ").append(notification.Subject).append("\r\n");
  message.append("MIME-Version: 1.0\r\n");
  message.append("Content-Type: text/plain; charset=UTF-8\r\n");
  // The empty line ends the headers; without it the body would be read as more of them.
  message.append("\r\n");
  message.append(notification.Body);
  return message;
}

domain::Outcome SMTPNotifier::Send(const ContextPtr& ctx, const domain::Notification& notification) {
  if (Error err = ValidateContext(ctx)) return Refused(std::move(err));
  if (Error err = Validate(notification)) return Refused(std::move(err));
  // All addresses are checked before the server is contacted, so one without "@" stops the mail
  // for everyone. Nothing more than the "@" is looked for.
  for (const std::string& recipient : notification.Recipients) {
    if (recipient.find('@') == std::string::npos) {
      return DeliveryFailed(notification, Error::New(fmt::format("invalid email address: {}", recipient)));
    }
  }
  // A line break in the subject would start header lines of the sender's choosing.
  if (notification.Subject.find_first_of("\r\n") != std::string::npos) {
    const Error err = Error::New("smtp: subject must not contain CR or LF");
    return DeliveryFailed(notification, err, Error::Wrap("failed to send email", err));
  }

  const std::string message = buildMessage(notification);
  const smtp::PlainAuth auth{"", config->Username, config->Password};
  // One call covers all recipients, so there is one outcome for the whole list.
  if (Error err = client.SendMail(ctx, config->Host, config->Port, auth, config->From, notification.Recipients,
                                  message)) {
    return DeliveryFailed(notification, err, Error::Wrap("failed to send email", err));
  }

  boost::json::object details;
  details["smtp_server"] = fmt::format("{}:{}", config->Host, config->Port);
  details["from"] = config->From;
  boost::json::array to;
  to.reserve(notification.Recipients.size());
  for (const std::string& recipient : notification.Recipients) to.emplace_back(recipient);
  details["to"] = std::move(to);
  return Delivered(notification, fmt::format("Email sent to {} recipients", notification.Recipients.size()),
                   std::move(details));
}

// The default port is written into the caller's record, so 0 becomes 587 there too and shows up in
// the delivery details.
Result<std::shared_ptr<SMTPNotifier>> NewSMTPNotifier(std::shared_ptr<SMTPConfig> config, smtp::ClientOptions options) {
  if (!config) return Error::New("SMTP config is required");
  if (config->Host.empty()) return Error::New("SMTP host is required");
  if (config->Port == 0) config->Port = 587;
  if (config->From.empty()) return Error::New("SMTP from address is required");
  return std::make_shared<SMTPNotifier>(std::move(config), std::move(options));
}

}  // namespace orvane::notifier
