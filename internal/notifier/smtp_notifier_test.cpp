/*
 * Exercises the e-mail channel from its settings checks to mail accepted by a live server. Where
 * the test must dictate the server's replies or inspect what arrived, a ScriptedServer plays the
 * other side and its Finish() yields the transcript; the AiosmtpdInterop tests talk to an aiosmtpd
 * peer over TLS with a login. Config, Email and Channel build the inputs, and their fixed values
 * come back as literals in the expectations and in the peer's login, so both sides must change
 * together.
 */
#include "internal/notifier/smtp_notifier.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/smtp/testpeer/aiosmtpd_peer.h"
#include "internal/platform/smtp/testpeer/certificate.h"
#include "internal/platform/smtp/testpeer/scripted_server.h"

namespace orvane::notifier {
namespace {

using smtp::testpeer::Script;
using smtp::testpeer::ScriptedServer;
using namespace std::chrono_literals;

// The login equals the one AiosmtpdInterop gives its peer. A port of 0 leaves the choice to
// NewSMTPNotifier.
std::shared_ptr<SMTPConfig> Config(std::string host, std::int64_t port) {
  auto config = std::make_shared<SMTPConfig>();
  config->Host = std::move(host);
  config->Port = port;
  config->Username = "mailer";
  config->Password = "pa55-word";
  config->From = "orvane@example.org";
  return config;
}

// The defaults are awkward to carry: a subject outside ASCII, bare line feeds, and a line starting
// with a dot, which SMTP would otherwise confuse with the end of the message.
domain::Notification Email(std::vector<std::string> recipients, std::string subject = "Grüße",
                           std::string body = "Hello\n.dot line\nbye") {
  domain::Notification n;
  n.ID = "n-1";
  n.Type = "email";
  n.Recipients = std::move(recipients);
  n.Subject = std::move(subject);
  n.Body = std::move(body);
  return n;
}

// ASSERT_ macros need a function returning void, so a rejected config is recorded with EXPECT_ and
// null is returned.
std::shared_ptr<SMTPNotifier> Channel(std::shared_ptr<SMTPConfig> config, smtp::ClientOptions options = {}) {
  auto channel = NewSMTPNotifier(std::move(config), std::move(options));
  EXPECT_TRUE(channel.ok()) << channel.error().Message();
  return channel.ok() ? channel.value() : nullptr;
}

TEST(NewSMTPNotifier, ChecksTheSettingsAndDefaultsThePort) {
  EXPECT_EQ(NewSMTPNotifier(nullptr).error().Message(), "SMTP config is required");
  EXPECT_EQ(NewSMTPNotifier(Config("", 25)).error().Message(), "SMTP host is required");

  // Both the port and the sender are unset here: the call fails for the sender, yet the port has
  // become 587, so the default is filled in before the sender is checked.
  auto noSender = Config("mail.example.org", 0);
  noSender->From.clear();
  EXPECT_EQ(NewSMTPNotifier(noSender).error().Message(), "SMTP from address is required");
  EXPECT_EQ(noSender->Port, 587);

  auto config = Config("mail.example.org", 0);
  const auto channel = Channel(config);
  ASSERT_TRUE(channel);
  // Channel received a copy of the pointer, not of the settings, so the default shows up in the
  // caller's object.
  EXPECT_EQ(config->Port, 587);
  EXPECT_EQ(channel->Type(), "email");
  EXPECT_FALSE(channel->Close());
  EXPECT_EQ(Channel(Config("h", 2525)) != nullptr, true);
}

// Every case shares one server, so a single look at what it received, after the loop, covers them
// all. Cases stopped by the context or by Validate return an error and no result; bad addresses
// and line breaks return a failed result as well.
TEST(SMTPNotifier, RefusesBeforeConnecting) {
  ScriptedServer server{Script{}};
  const auto channel = Channel(Config("127.0.0.1", server.port()));
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  // Valid except for its type, so the type check is what refuses it.
  domain::Notification slack = Email({"a@example.org"});
  slack.Type = "slack";
  struct Case {
    const char* name;
    ContextPtr ctx;
    domain::Notification notification;
    bool failedResult;     // false: no result at all
    std::string_view error;  // the error returned
  };
  // Each row breaks one rule. The recipient with a line break also contains an @, so it gets past
  // the address check that stops "bob" and is refused for its CR LF, which would otherwise begin a
  // new SMTP command. In the subject it would begin a new header line.
  const Case cases[] = {
      {"cancelled context", cancelled, Email({"a@example.org"}), false, "context canceled"},
      {"no recipients", Context::Background(), Email({}), false, "notification has no recipients"},
      {"other type", Context::Background(), slack, false, "notification type mismatch: expected email, got slack"},
      {"no subject", Context::Background(), Email({"a@example.org"}, ""), false, "email subject is required"},
      {"no body", Context::Background(), Email({"a@example.org"}, "s", ""), false, "email body is required"},
      {"recipient without @", Context::Background(), Email({"a@example.org", "bob"}), true,
       "invalid email address: bob"},
      {"line break in subject", Context::Background(), Email({"a@example.org"}, "Hi\r\nBcc: x@evil.example"), true,
       "failed to send email: smtp: subject must not contain CR or LF"},
      {"line break in recipient", Context::Background(), Email({"a@example.org\r\nRCPT TO:<x@evil.example>"}), true,
       "failed to send email: smtp: A line must not contain CR or LF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const domain::Outcome outcome = channel->Send(c.ctx, c.notification);
    EXPECT_EQ(outcome.error.Message(), c.error);
    ASSERT_EQ(outcome.result.has_value(), c.failedResult);
    if (c.failedResult) {
      EXPECT_FALSE(outcome.result->Success);
      EXPECT_EQ(outcome.result->NotificationID, "n-1");
      const std::string_view prefix = "failed to send email: ";
      // The result holds the bare cause while the returned error may carry the prefix.
      // rfind(prefix, 0) == 0 means "starts with", so "failed to send email: smtp: subject ..." is
      // cut to "smtp: subject ...", and "invalid email address: bob" stays whole.
      const std::string_view inner = c.error.substr(c.error.rfind(prefix, 0) == 0 ? prefix.size() : 0);
      EXPECT_EQ(outcome.result->Error, inner);
    }
  }
  EXPECT_TRUE(server.Finish().received.empty());
}

TEST(SMTPNotifier, SendsOneMessageToAllRecipients) {
  ScriptedServer server{Script{}};
  const auto channel = Channel(Config("127.0.0.1", server.port()));
  const domain::Outcome outcome = channel->Send(Context::Background(), Email({"a@example.org", "b@example.net"}));
  const auto transcript = server.Finish();

  ASSERT_FALSE(outcome.error) << outcome.error.Message();
  ASSERT_TRUE(outcome.result.has_value());
  EXPECT_TRUE(outcome.result->Success);
  EXPECT_EQ(outcome.result->Message, "Email sent to 2 recipients");
  // The objects are compared whole, so an additional key in the response fails the test too.
  const boost::json::object details{{"smtp_server", "127.0.0.1:" + std::to_string(server.port())},
                                    {"from", "orvane@example.org"},
                                    {"to", boost::json::array{"a@example.org", "b@example.net"}}};
  EXPECT_EQ(outcome.result->ProviderResponse, details);

  // This is the raw text of the DATA phase: each bare line feed of the body has become CR LF,
  // ".dot line" has gained a second dot, and a line with a lone dot ends the message.
  EXPECT_EQ(transcript.data,
            "From: orvane@example.org\r\n"
            "To: a@example.org, b@example.net\r\n"
            "Subject: Grüße\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "Hello\r\n..dot line\r\nbye\r\n.\r\n");
  // MAIL has to be the third command, so a step added or dropped before it fails here.
  EXPECT_EQ(transcript.commands.at(2), "MAIL FROM:<orvane@example.org> BODY=8BITMIME");
}

// Both exchanges stop at the login, before any message content is sent. The cause appears alone in
// the result and prefixed in the returned error.
TEST(SMTPNotifier, WrapsExchangeFailures) {
  struct Case {
    const char* name;
    std::string host;
    std::string ehlo;
    std::string_view failure;
  };
  // In an SMTP reply "250-" announces further lines and "250 " marks the last one. The first
  // server therefore offers no extensions, and the second offers AUTH PLAIN without STARTTLS.
  const Case cases[] = {
      {"neither STARTTLS nor AUTH", "127.0.0.1", "250 scripted\r\n", "smtp: server doesn't support AUTH"},
      // "127.1" reaches the loopback address but does not count as a local host.
      {"AUTH without TLS on a remote host", "127.1", "250-scripted\r\n250 AUTH PLAIN\r\n", "unencrypted connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.ehlo = c.ehlo;
    ScriptedServer server(script);
    const auto channel = Channel(Config(c.host, server.port()));
    const domain::Outcome outcome = channel->Send(Context::Background(), Email({"a@example.org"}));
    const auto transcript = server.Finish();
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_FALSE(outcome.result->Success);
    EXPECT_EQ(outcome.result->Error, c.failure);
    EXPECT_EQ(outcome.error.Message(), "failed to send email: " + std::string(c.failure));
    EXPECT_EQ(transcript.received.find("pa55-word"), std::string::npos);
    EXPECT_TRUE(transcript.data.empty());
  }
}

// The server goes silent at DATA and the Background context never ends, so the 200 ms limit is
// what must bring Send back.
TEST(SMTPNotifier, TimeLimitEndsAStalledExchange) {
  Script script;
  script.stallAt = "DATA";
  ScriptedServer server(script);
  const auto channel = Channel(Config("127.0.0.1", server.port()), smtp::ClientOptions{200ms, ""});
  const domain::Outcome outcome = channel->Send(Context::Background(), Email({"a@example.org"}));
  EXPECT_EQ(outcome.error.Message(), "failed to send email: smtp: exchange timed out");
}

// gtest builds a new fixture for each test, so every test has its own certificate and peer.
class AiosmtpdInterop : public ::testing::Test {
 protected:
  // A failed ASSERT_ in SetUp keeps the test body from running, so the tests can rely on a
  // certificate and a listening peer. A machine lacking either tool sees failures, not skipped
  // tests.
  void SetUp() override {
    ASSERT_TRUE(cert_.ok()) << "openssl could not make a test certificate";
    peer_ = std::make_unique<smtp::testpeer::AiosmtpdPeer>(cert_.certFile(), cert_.keyFile(), "mailer", "pa55-word");
    ASSERT_NE(peer_->port(), 0) << "aiosmtpd did not start";
  }
  std::shared_ptr<SMTPNotifier> channel(std::string password = "pa55-word") {
    auto config = Config("localhost", peer_->port());
    config->Password = std::move(password);
    // The peer's own certificate is handed over as the trusted one, so the TLS handshake can
    // succeed without a public authority.
    return Channel(config, smtp::ClientOptions{30s, cert_.certFile()});
  }

  // Members are destroyed in reverse order, so the peer goes before the certificate whose files it
  // was given.
  smtp::testpeer::Certificate cert_;
  std::unique_ptr<smtp::testpeer::AiosmtpdPeer> peer_;
};

TEST_F(AiosmtpdInterop, DeliversOverStartTLSWithPlainAuth) {
  const auto email = channel();
  const domain::Notification n = Email({"a@example.org", "b@example.net"});
  const domain::Outcome outcome = email->Send(Context::Background(), n);
  ASSERT_FALSE(outcome.error) << outcome.error.Message();
  EXPECT_TRUE(outcome.result->Success);

  const auto mail = peer_->NextMail();
  ASSERT_TRUE(mail.has_value());
  EXPECT_TRUE(mail->tls);
  EXPECT_EQ(mail->user, "mailer");
  EXPECT_EQ(mail->mailFrom, "orvane@example.org");
  EXPECT_EQ(mail->recipients, (std::vector<std::string>{"a@example.org", "b@example.net"}));
  // The scripted server saw BODY=8BITMIME alone for the same sender and subject; this peer's
  // session adds SMTPUTF8.
  EXPECT_EQ(mail->mailOptions, (std::vector<std::string>{"BODY=8BITMIME", "SMTPUTF8"}));
  std::string expected = email->buildMessage(n);
  // Gives bare line feeds a CR, as the client does on the wire. In "a\nb" the feed is at 1; the CR
  // goes in at 1, the feed moves to 2, and the search resumes at 3.
  for (std::size_t at = 0; (at = expected.find('\n', at)) != std::string::npos; at += 2) {
    if (at == 0 || expected[at - 1] != '\r') expected.insert(at, "\r");
  }
  // The body has no final line break, so the client adds one before the closing dot. The doubled
  // dot is absent because the receiver strips it.
  EXPECT_EQ(mail->content, expected + "\r\n");
}

// One channel serves four threads, and each message has its own recipient, so a mixed-up session
// would show as a missing, repeated or merged address.
TEST_F(AiosmtpdInterop, ConcurrentSendsEachGetTheirOwnSession) {
  const auto email = channel();
  constexpr int kSends = 4;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSends; ++i) {
    senders.emplace_back([&email, i] {
      const domain::Outcome outcome = email->Send(Context::Background(), Email({"r" + std::to_string(i) + "@x.org"}));
      EXPECT_FALSE(outcome.error) << outcome.error.Message();
    });
  }
  // Joining first keeps `email` alive for the threads and leaves none joinable if an ASSERT_ below
  // returns early.
  for (auto& s : senders) s.join();
  std::vector<std::string> recipients;
  for (int i = 0; i < kSends; ++i) {
    const auto mail = peer_->NextMail();
    ASSERT_TRUE(mail.has_value());
    recipients.insert(recipients.end(), mail->recipients.begin(), mail->recipients.end());
  }
  // The sessions may finish in any order.
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(recipients, (std::vector<std::string>{"r0@x.org", "r1@x.org", "r2@x.org", "r3@x.org"}));
}

TEST_F(AiosmtpdInterop, WrongPasswordIsRefused) {
  const domain::Outcome outcome = channel("wrong")->Send(Context::Background(), Email({"a@example.org"}));
  ASSERT_TRUE(outcome.result.has_value());
  EXPECT_FALSE(outcome.result->Success);
  // 535 is the SMTP reply for failed authentication. Only the start is compared, as the wording
  // after the code belongs to the server.
  EXPECT_EQ(outcome.result->Error.rfind("535 ", 0), 0u) << outcome.result->Error;
  EXPECT_EQ(outcome.error.Message(), "failed to send email: " + outcome.result->Error);
  EXPECT_EQ(outcome.error.Message().find("wrong"), std::string::npos);
}

}  // namespace
}  // namespace orvane::notifier
