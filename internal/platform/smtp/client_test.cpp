/*
 * Sends mail through the client to a scripted SMTP server and checks what that server received and
 * which error came back. SendThrough does this for most tests: it sets up a server from a Script,
 * sends one fixed message and returns the error with the transcript. A test changes only the
 * script entries it needs and keeps the defaults for the rest. The tests for cancelled contexts,
 * bad arguments and an unreachable port call the client directly, because they need their own
 * timing, addresses or port.
 */
#include "internal/platform/smtp/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/smtp/reply.h"
#include "internal/platform/smtp/testpeer/certificate.h"
#include "internal/platform/smtp/testpeer/scripted_server.h"

namespace orvane::smtp {
namespace {

using testpeer::Certificate;
using testpeer::Script;
using testpeer::ScriptedServer;
using testpeer::Transcript;
using namespace std::chrono_literals;

const PlainAuth kAuth{"", "alice", "s3cret-pw"};
const std::vector<std::string> kTo = {"a@example.org", "b@example.org"};
constexpr std::string_view kMessage = "Subject: hi\r\n\r\n.first\nsecond";
// The expected form of kMessage: the leading dot is doubled, the bare LF becomes CR LF, the last
// line gets an end, and a line with a single dot closes the block.
constexpr std::string_view kSentData = "Subject: hi\r\n\r\n..first\r\nsecond\r\n.\r\n";

// Works out the expected login line separately from the client. The 16 raw bytes of kAuth (5 + 9
// and two NULs) need a 25-byte buffer, of which 24 are kept once the closing NUL is dropped.
std::string PlainAuthLine(const PlainAuth& auth) {
  const std::string raw = std::string(auth.identity) + '\0' + std::string(auth.username) + '\0' + std::string(auth.password);
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      reinterpret_cast<const unsigned char*>(raw.data()),
                                                      static_cast<int>(raw.size()))));
  return "AUTH PLAIN " + out;
}

struct Session {
  Error err;
  Transcript transcript;
};

// Runs a whole send against a server of its own. Finish comes after SendMail, so the transcript is
// taken when the exchange is over. The defaults give a connection to a host that counts as local.
Session SendThrough(Script script, std::string_view host = "127.0.0.1", ClientOptions options = {},
                const ContextPtr& ctx = Context::Background()) {
  ScriptedServer server(std::move(script));
  const Client client(std::move(options));
  Error err = client.SendMail(ctx, host, server.port(), kAuth, "from@example.org", kTo, kMessage);
  return {err, server.Finish()};
}

TEST(Client, PlainExchangeToLocalHost) {
  const Session run = SendThrough(Script{});
  ASSERT_FALSE(run.err) << run.err.Message();
  const std::vector<std::string> expected = {"EHLO localhost",
                                             PlainAuthLine(kAuth),
                                             "MAIL FROM:<from@example.org> BODY=8BITMIME",
                                             "RCPT TO:<a@example.org>",
                                             "RCPT TO:<b@example.org>",
                                             "DATA",
                                             "QUIT"};
  EXPECT_EQ(run.transcript.commands, expected);
  EXPECT_EQ(run.transcript.data, kSentData);
  EXPECT_FALSE(run.transcript.tls);
}

TEST(Client, FallsBackToHeloWithoutAuthentication) {
  Script script;
  // With EHLO refused there are no offers, so neither a login nor MAIL FROM parameters may appear.
  script.replies["EHLO"] = "502 5.5.1 not implemented\r\n";
  const Session run = SendThrough(script);
  ASSERT_FALSE(run.err) << run.err.Message();
  const std::vector<std::string> expected = {"EHLO localhost", "HELO localhost", "MAIL FROM:<from@example.org>",
                                             "RCPT TO:<a@example.org>", "RCPT TO:<b@example.org>", "DATA", "QUIT"};
  EXPECT_EQ(run.transcript.commands, expected);
}

TEST(Client, StartTLSVerifiesTheServerAndUsesTheSecondEhlo) {
  const Certificate cert;
  ASSERT_TRUE(cert.ok());
  // The certificate has to match a DNS name in one round and an IP address in the other.
  for (const std::string_view host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Script script;
    // The two replies share no offer: 8BITMIME from the first must not reach MAIL FROM, while AUTH
    // and SMTPUTF8 from the second must be used.
    script.ehlo = "250-scripted\r\n250-8BITMIME\r\n250 STARTTLS\r\n";
    script.ehloAfterTLS = "250-scripted\r\n250-AUTH PLAIN LOGIN\r\n250 SMTPUTF8\r\n";
    script.certFile = cert.certFile();
    script.keyFile = cert.keyFile();
    // Passing the server's own certificate as the CA file makes it trusted without the system's
    // store.
    const Session run = SendThrough(script, host, ClientOptions{30s, cert.certFile()});
    ASSERT_FALSE(run.err) << run.err.Message();
    EXPECT_TRUE(run.transcript.tls);
    const std::vector<std::string> expected = {"EHLO localhost",
                                               "STARTTLS",
                                               "EHLO localhost",
                                               PlainAuthLine(kAuth),
                                               "MAIL FROM:<from@example.org> SMTPUTF8",
                                               "RCPT TO:<a@example.org>",
                                               "RCPT TO:<b@example.org>",
                                               "DATA",
                                               "QUIT"};
    EXPECT_EQ(run.transcript.commands, expected);
    EXPECT_EQ(run.transcript.data, kSentData);
  }
}

TEST(Client, StartTLSRefusesAnUntrustedOrMisnamedCertificate) {
  const Certificate served("DNS:localhost,IP:127.0.0.1");
  const Certificate other("DNS:localhost");
  const Certificate misnamed("DNS:mail.example.org");
  ASSERT_TRUE(served.ok() && other.ok() && misnamed.ok());
  // Holds references, so the certificates above must outlive the table.
  struct Case {
    const char* name;
    const Certificate& serverCert;
    const Certificate& trusted;
    std::string_view host;
  };
  const Case cases[] = {
      {"not trusted", served, other, "localhost"},
      {"wrong host name", misnamed, misnamed, "localhost"},
      {"wrong address", other, other, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.ehlo = "250-scripted\r\n250 STARTTLS\r\n";
    script.certFile = c.serverCert.certFile();
    script.keyFile = c.serverCert.keyFile();
    const Session run = SendThrough(script, c.host, ClientOptions{30s, c.trusted.certFile()});
    // rfind with position 0 tests for a prefix; the detail after it is left open.
    EXPECT_EQ(run.err.Message().rfind("smtp: tls handshake failed", 0), 0u) << run.err.Message();
    EXPECT_FALSE(run.transcript.tls);
    EXPECT_EQ(run.transcript.received.find(kAuth.password), std::string::npos);
  }
}

TEST(Client, NeverSendsCredentialsUnencryptedToARemoteHost) {
  // "127.1" reaches the loopback address but is not one of the names treated as local.
  const Session run = SendThrough(Script{}, "127.1");
  EXPECT_EQ(run.err.Message(), "unencrypted connection");
  EXPECT_EQ(run.transcript.commands, (std::vector<std::string>{"EHLO localhost", "QUIT"}));
  // Dropping the 11 characters of "AUTH PLAIN " leaves the encoded credentials, so they would be
  // found even behind another command.
  EXPECT_EQ(run.transcript.received.find(PlainAuthLine(kAuth).substr(11)), std::string::npos);
  EXPECT_EQ(run.transcript.received.find(kAuth.password), std::string::npos);
}

TEST(Client, ReportsRefusalsAndBrokenSessions) {
  struct Case {
    const char* name;
    std::string_view greeting;  // empty: the default
    std::string_view ehlo;      // empty: the default
    // "." stands for the reply to the message data.
    std::string_view verb;      // a reply replaced for this verb ...
    std::string_view reply;     // ... by this one
    std::string_view dropAt;
    std::string_view error;
  };
  // A refusal must come back in the server's own words: the multi-line one keeps its code once and
  // joins its texts with a line feed.
  constexpr Case kCases[] = {
      {"refusing greeting", "554 5.3.2 go away\r\n", "", "", "", "", "554 5.3.2 go away"},
      {"malformed greeting", "hello\r\n", "", "", "", "", "smtp: malformed reply: no reply code"},
      {"multi-line refusal", "", "", "MAIL", "550-5.7.1 refused\r\n550 see policy\r\n", "",
       "550 5.7.1 refused\nsee policy"},
      {"EHLO and HELO refused", "", "", "HELO", "501 bad\r\n", "", "501 bad"},
      {"no AUTH offered", "", "250-scripted\r\n250 8BITMIME\r\n", "", "", "", "smtp: server doesn't support AUTH"},
      {"credentials refused", "", "", "AUTH", "535 5.7.8 bad credentials\r\n", "", "535 5.7.8 bad credentials"},
      {"challenge for PLAIN", "", "", "AUTH", "334 \r\n", "", "smtp: unexpected server challenge"},
      {"sender refused", "", "", "MAIL", "550 5.7.1 sender refused\r\n", "", "550 5.7.1 sender refused"},
      {"recipient refused", "", "", "RCPT", "550 5.1.1 no such user\r\n", "", "550 5.1.1 no such user"},
      {"DATA refused", "", "", "DATA", "554 5.3.0 no\r\n", "", "554 5.3.0 no"},
      {"data refused", "", "", ".", "552 5.3.4 too big\r\n", "", "552 5.3.4 too big"},
      {"QUIT refused", "", "", "QUIT", "500 what\r\n", "", "500 what"},
      {"dropped at greeting", "", "", "", "", "GREETING", "smtp: connection closed by server"},
      {"dropped at MAIL", "", "", "", "", "MAIL", "smtp: connection closed by server"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Script script;
    if (!c.greeting.empty()) script.greeting = c.greeting;
    if (!c.ehlo.empty()) script.ehlo = c.ehlo;
    // A row holds a single replaced reply and this case needs two. It is found by its name, so
    // renaming the row means changing this line.
    if (c.name == std::string_view("EHLO and HELO refused")) script.replies["EHLO"] = "500 no\r\n";
    if (!c.verb.empty()) script.replies[std::string(c.verb)] = c.reply;
    script.dropAt = c.dropAt;
    const Session run = SendThrough(script);
    EXPECT_EQ(run.err.Message(), c.error);
    if (c.verb == "RCPT") {
      // The first refused recipient ends the exchange; no message data goes out.
      EXPECT_EQ(run.transcript.commands.back(), "RCPT TO:<a@example.org>");
      EXPECT_TRUE(run.transcript.data.empty());
    }
  }
}

TEST(Client, BoundsWhatAHostileServerCanMakeItRead) {
  // Four characters over the limit, and with no line end.
  const std::string longLine = "220 " + std::string(kMaxReplyLineLength, 'x');
  std::string endless;
  // `<=` sends one line more than the limit, and the hyphen in each announces yet another, so the
  // reply never ends by itself.
  for (std::size_t i = 0; i <= kMaxReplyLines; ++i) endless += "220-x\r\n";
  for (const std::string& greeting : {longLine, endless}) {
    Script script;
    script.greeting = greeting;
    const Session run = SendThrough(script);
    EXPECT_EQ(run.err.Message().rfind("smtp: malformed reply", 0), 0u) << run.err.Message();
  }
}

TEST(Client, AStalledServerTimesOut) {
  // The stall at EHLO also covers the fallback: HELO is tried next, meets the same passed deadline
  // and must report the same error.
  for (const std::string_view stallAt : {"GREETING", "EHLO", "MAIL", "."}) {
    SCOPED_TRACE(stallAt);
    Script script;
    script.stallAt = stallAt;
    // The limit spans the whole exchange, so each round lasts about 200 ms.
    const Session run = SendThrough(script, "127.0.0.1", ClientOptions{200ms, ""});
    EXPECT_EQ(run.err.Message(), "smtp: exchange timed out");
  }
}

TEST(Client, AnEndedContextAbortsTheExchange) {
  Script script;
  script.stallAt = "RCPT";
  ScriptedServer server(script);
  // Keeps the 30 second default, so the cancellation has to be what ends the send.
  const Client client;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init capture is needed because C++17 lambdas can't capture a structured binding by name.
  // The delay leaves time to reach the stalled RCPT.
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const Error err = client.SendMail(ctx, "127.0.0.1", server.port(), kAuth, "f@example.org", kTo, kMessage);
  // A thread still joinable when destroyed would terminate the program.
  canceller.join();
  EXPECT_TRUE(Is(err, ContextCanceled())) << err.Message();

  // Already ended: no connection is made.
  ScriptedServer untouched{Script{}};
  const Error again = client.SendMail(ctx, "127.0.0.1", untouched.port(), kAuth, "f@example.org", kTo, kMessage);
  EXPECT_TRUE(Is(again, ContextCanceled())) << again.Message();
  EXPECT_TRUE(untouched.Finish().received.empty());
}

TEST(Client, RefusesLineBreaksAndBadPortsBeforeConnecting) {
  struct Case {
    const char* name;
    std::string_view from;
    std::string_view recipient;
    std::int64_t port;  // 0: the server's
    std::string_view error;
  };
  constexpr Case kCases[] = {
      {"CR LF in sender", "f@example.org\r\nRCPT TO:<x@y>", "a@example.org", 0, "smtp: A line must not contain CR or LF"},
      {"LF in recipient", "f@example.org", "a@example.org\nDATA", 0, "smtp: A line must not contain CR or LF"},
      {"CR in recipient", "f@example.org", "a@example.org\r", 0, "smtp: A line must not contain CR or LF"},
      {"port too large", "f@example.org", "a@example.org", 70000, "smtp: invalid port 70000"},
      {"negative port", "f@example.org", "a@example.org", -1, "smtp: invalid port -1"},
  };
  const Client client;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new server per case keeps `received` from mixing the cases.
    ScriptedServer server{Script{}};
    const Error err = client.SendMail(Context::Background(), "127.0.0.1", c.port != 0 ? c.port : server.port(), kAuth,
                                      c.from, {std::string(c.recipient)}, kMessage);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_TRUE(server.Finish().received.empty());
  }
}

TEST(Client, ReportsAnUnreachableServer) {
  // The inner scope ends the server before the send, leaving a port number that was just in use
  // and now has no listener.
  std::uint16_t port = 0;
  {
    ScriptedServer closed{Script{}};
    port = closed.port();
  }
  const Error err = Client().SendMail(Context::Background(), "127.0.0.1", port, kAuth, "f@example.org", kTo, kMessage);
  // Compares only the start, which names the address and port, and leaves the cause after it open.
  EXPECT_EQ(err.Message().rfind("smtp: cannot connect to 127.0.0.1:" + std::to_string(port), 0), 0u) << err.Message();
}

}  // namespace
}  // namespace orvane::smtp
