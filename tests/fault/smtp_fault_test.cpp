// The e-mail channel inside a running service against SMTP peers that misbehave: every fault
// ends the notification "failed" with its cause within the exchange's time limit, the worker is
// free for the next delivery, and nothing is reported sent that the server did not accept.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/notifier/smtp_notifier.h"
#include "internal/platform/smtp/testpeer/certificate.h"
#include "internal/platform/smtp/testpeer/scripted_server.h"
#include "tests/fault/delivery_rig.h"

namespace orvane::fault {
namespace {

using smtp::testpeer::Certificate;
using smtp::testpeer::Script;
using smtp::testpeer::ScriptedServer;
using namespace std::chrono_literals;

constexpr auto kExchangeLimit = 1s;
// The space after the last 250 ends the multi-line reply; the hyphens before it announce further
// lines.
constexpr const char* kStartTLSEhlo = "250-scripted\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n";

// Builds a channel for the peer on the given port. A construction error is recorded as a test
// failure and yields null. An empty caFile names no extra certificate to trust.
domain::NotifierPtr EmailChannel(std::uint16_t port, std::string caFile = {}) {
  auto config = std::make_shared<notifier::SMTPConfig>();
  config->Host = "127.0.0.1";
  config->Port = port;
  config->Username = "mailer";
  config->Password = "pa55-word";
  config->From = "orvane@example.org";
  auto channel = notifier::NewSMTPNotifier(config, smtp::ClientOptions{kExchangeLimit, std::move(caFile)});
  EXPECT_TRUE(channel.ok()) << channel.error().Message();
  return channel.ok() ? *channel : nullptr;
}

// Matches only at the start of a command, so "MAIL" finds "MAIL FROM:<...>" but not an address
// that contains the word. The comparison is case-sensitive.
bool Received(const smtp::testpeer::Transcript& t, std::string_view verb) {
  for (const auto& command : t.commands) {
    if (command.rfind(verb, 0) == 0) return true;
  }
  return false;
}

TEST(SmtpFaults, EveryFaultEndsFailedWithItsCauseAndFreesTheWorker) {
  Certificate selfSigned;
  Certificate otherHost("DNS:mail.elsewhere.example");
  ASSERT_TRUE(selfSigned.ok() && otherHost.ok()) << "openssl could not make a test certificate";

  struct Case {
    const char* name;
    Script script;
    std::string caFile;
    std::string_view error;  // part of the recorded last error
    // False makes the loop check that neither MAIL nor AUTH arrived; true checks nothing.
    bool mailSent;           // whether MAIL FROM may have reached the peer
  };
  // Applies an edit to a default Script, so each row states only how its peer departs from good
  // behaviour.
  auto script = [](auto edit) {
    Script s;
    edit(s);
    return s;
  };
  // The rows follow the exchange from greeting to data, then cover TLS and a refusal. In the
  // mid-reply stall, "250-" promises another line that never comes, so the client has to run into
  // its time limit.
  const Case cases[] = {
      {"stall at the greeting", script([](Script& s) { s.stallAt = "GREETING"; }), "", "timed out", false},
      {"stall in the middle of a reply",
       script([](Script& s) { s.replies["MAIL"] = "250-sender ok, and more to come\r\n"; }), "", "timed out", true},
      {"stall after the data", script([](Script& s) { s.stallAt = "."; }), "", "timed out", true},
      {"stall after DATA is accepted",
       script([](Script& s) { s.replies["DATA"] = "354 go ahead\r\n"; s.stallAt = "."; }), "", "timed out", true},
      {"drop before the recipients", script([](Script& s) { s.dropAt = "RCPT"; }), "", "smtp:", true},
      {"drop when the data would start", script([](Script& s) { s.dropAt = "DATA"; }), "", "smtp:", true},
      {"untrusted certificate",
       script([&](Script& s) {
         s.ehlo = kStartTLSEhlo;
         s.certFile = selfSigned.certFile();
         s.keyFile = selfSigned.keyFile();
       }),
       "", "certificate", false},
      {"certificate for another host",
       script([&](Script& s) {
         // This certificate is also passed as caFile, so the name is what fails: it covers
         // mail.elsewhere.example while the client connects to 127.0.0.1.
         s.ehlo = kStartTLSEhlo;
         s.certFile = otherHost.certFile();
         s.keyFile = otherHost.keyFile();
       }),
       otherHost.certFile(), "certificate", false},
      {"refused recipient", script([](Script& s) { s.replies["RCPT"] = "550 no such user\r\n"; }), "", "550",
       true},
  };

  // One rig serves all cases, so a worker still held by an earlier fault would delay or block
  // later deliveries.
  DeliveryRig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer peer(c.script);
    rig.channels().Set("email", EmailChannel(peer.port(), c.caFile));
    const auto started = std::chrono::steady_clock::now();
    // With a single attempt allowed, one fault is enough to reach the final status, hence the
    // RetryCount of 1 below.
    const domain::Notification n = rig.AwaitFinal(rig.Submit("email", {"ops@example.org"}, 1));
    const auto took = std::chrono::steady_clock::now() - started;
    const auto transcript = peer.Finish();
    EXPECT_EQ(n.Status, "failed");
    EXPECT_EQ(n.RetryCount, 1);
    EXPECT_FALSE(n.SentAt.has_value());
    EXPECT_NE(n.LastError.find(c.error), std::string::npos) << n.LastError;
    // The recorded error must not leak the password set in EmailChannel.
    EXPECT_EQ(n.LastError.find("pa55-word"), std::string::npos);
    // Generous: the bound is the exchange limit, not the 30 seconds of production.
    EXPECT_LT(took, 15s);
    // These cases fail at the greeting or the certificate check, so neither the credentials nor
    // the sender may have gone out.
    if (!c.mailSent) {
      EXPECT_FALSE(Received(transcript, "MAIL")) << transcript.received;
      EXPECT_FALSE(Received(transcript, "AUTH")) << transcript.received;
    }
  }

  // The same workers still deliver to a peer that behaves.
  ScriptedServer healthy{Script{}};
  rig.channels().Set("email", EmailChannel(healthy.port()));
  const domain::Notification delivered = rig.AwaitFinal(rig.Submit("email", {"ops@example.org"}, 1));
  EXPECT_EQ(delivered.Status, "sent");
  EXPECT_TRUE(delivered.SentAt.has_value());
  // Checks the data the server received, so "sent" is backed by the message text having arrived.
  EXPECT_NE(healthy.Finish().data.find("volume /var is 91% full"), std::string::npos);
  rig.ExpectNothingLive();
}

}  // namespace
}  // namespace orvane::fault
