#include "internal/platform/httpclient/http_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/platform/httpclient/test_server.h"
#include "internal/platform/smtp/testpeer/certificate.h"

namespace orvane::httpclient {
namespace {

using testing::Reply;
using testing::ScriptedServer;

Target mustParse(std::string_view url) {
  auto target = ParseTarget(url);
  EXPECT_TRUE(target.ok()) << target.error().Message();
  return target.ok() ? *target : Target{};
}

TEST(ParseTargetTest, ClassifiesUrls) {
  struct Case {
    std::string_view url;
    bool ok;
    std::string_view scheme;
    std::string_view display;
  };
  constexpr Case cases[] = {
      {"http://127.0.0.1:8080", true, "http", "http://127.0.0.1:8080"},
      {"https://hooks.example.com/services/T0/B0/secret?x=1", true, "https", "https://hooks.example.com/…"},
      {"HTTP://user:pw@example.com/", true, "http", "http://example.com"},
      {"", true, "", ""},
      {"no scheme here", true, "", "…"},
      {"ftp://example.com/file", true, "ftp", "ftp://…"},
      {"http://[::1", false, "", ""},
      {"http://example.com/a\nb", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto target = ParseTarget(c.url);
    ASSERT_EQ(target.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(target.error().Message().rfind("invalid URL: ", 0), 0u) << target.error().Message();
      continue;
    }
    EXPECT_EQ(target->scheme, c.scheme);
    EXPECT_EQ(target->display, c.display);
  }
}

TEST(ClientTest, UnsupportedSchemeIsATransportFailure) {
  Client client;
  for (const std::string_view url : {"", "ftp://example.com/x"}) {
    SCOPED_TRACE(url);
    const Target target = mustParse(url);
    const auto response = client.Post(Context::Background(), {.target = &target, .body = ""});
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().Message(),
              "Post \"" + target.display + "\": unsupported protocol scheme \"" + target.scheme + "\"");
  }
}

TEST(ClientTest, PostsBodyHeadersAndBasicAuth) {
  ScriptedServer server;
  server.SetScript([](const testing::RecordedRequest&) { return Reply::Status(201, "created"); });
  Client client;
  const Target target = mustParse(server.URL("/publish?x=1"));
  HeaderList headers;
  headers.Add("Content-Type", "application/json");
  headers.Add("X-Trace", "abc");
  const BasicAuth auth{"alice", "s3cret:x"};
  std::string big(5000, 'a');  // large enough that libcurl would otherwise ask for 100-continue
  const auto response = client.Post(Context::Background(), {.target = &target,
                                                             .body = big,
                                                             .headers = &headers,
                                                             .basicAuth = &auth,
                                                             .collectHeaders = true});
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "created");
  EXPECT_FALSE(response->truncated);
  bool sawLength = false;
  for (const auto& h : response->headers) sawLength |= h.name == "Content-Length" && h.value == "7";
  EXPECT_TRUE(sawLength);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/publish?x=1");
  EXPECT_EQ(requests[0].body, big);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("X-Trace"), "abc");
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic YWxpY2U6czNjcmV0Ong=");
  EXPECT_FALSE(requests[0].HasHeader("Expect"));
}

TEST(ClientTest, NonSuccessStatusIsAResponseAndLongBodiesAreCut) {
  ScriptedServer server;
  server.SetScript([](const testing::RecordedRequest&) { return Reply::Status(500, std::string(4096, 'x')); });
  Client client({.maxResponseBody = 100});
  const Target target = mustParse(server.URL());
  const auto response = client.Post(Context::Background(), {.target = &target, .body = "{}"});
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, std::string(100, 'x'));
  EXPECT_TRUE(response->truncated);
}

TEST(ClientTest, TransportFailuresReadLikeErrors) {
  ScriptedServer server;
  server.SetScript([](const testing::RecordedRequest&) { return Reply::Close(); });
  Client client;
  const Target closing = mustParse(server.URL());
  auto response = client.Post(Context::Background(), {.target = &closing, .body = "{}"});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Message(), "Post \"" + closing.display + "\": EOF");

  const int port = server.port();
  server.Stop();  // nothing listens on the port any more
  const Target refused = mustParse("http://127.0.0.1:" + std::to_string(port) + "/x");
  response = client.Post(Context::Background(), {.target = &refused, .body = "{}"});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Message(),
            "Post \"http://127.0.0.1:" + std::to_string(port) + "/…\": dial tcp: connect: connection refused");
}

TEST(ClientTest, CancelAbortsAnInFlightRequest) {
  ScriptedServer server;
  server.SetScript([](const testing::RecordedRequest&) { return Reply::Hang(); });
  Client client;
  const Target target = mustParse(server.URL());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pending = std::async(std::launch::async,
                            [&, c = ctx] { return client.Post(c, {.target = &target, .body = "{}"}); });
  ASSERT_TRUE(server.WaitForRequests(1));
  cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto response = pending.get();
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(Is(response.error(), ContextCanceled()));
  EXPECT_EQ(response.error().Message(), "Post \"" + target.display + "\": context canceled");
  EXPECT_TRUE(server.WaitForDisconnects());  // the aborted request's connection is gone
}

TEST(ClientTest, TimeLimitsEndHangingRequests) {
  ScriptedServer server;
  server.SetScript([](const testing::RecordedRequest&) { return Reply::Hang(); });
  const Target target = mustParse(server.URL());

  Client limited({.timeout = std::chrono::milliseconds(200)});
  auto response = limited.Post(Context::Background(), {.target = &target, .body = "{}"});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Message(), "Post \"" + target.display +
                                            "\": context deadline exceeded (client timeout of 200 ms exceeded "
                                            "while awaiting headers)");

  Client client;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  response = client.Post(ctx, {.target = &target, .body = "{}"});
  cancel();
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(Is(response.error(), ContextDeadlineExceeded()));
}

TEST(ClientTest, ReusesConnectionsUntilIdleOnesAreClosed) {
  ScriptedServer server;
  Client client;
  const Target target = mustParse(server.URL());
  for (int i = 0; i < 5; ++i) {
    const auto response = client.Post(Context::Background(), {.target = &target, .body = "{}"});
    ASSERT_TRUE(response.ok()) << response.error().Message();
  }
  EXPECT_EQ(server.Connections(), 1);
  client.CloseIdleConnections();
  EXPECT_TRUE(server.WaitForDisconnects());
  ASSERT_TRUE(client.Post(Context::Background(), {.target = &target, .body = "{}"}).ok());
  EXPECT_EQ(server.Connections(), 2);
}

TEST(ClientTest, VerifiesCertificatesUnlessSwitchedOff) {
  const smtp::testpeer::Certificate certificate;  // self-signed: no trusted CA vouches for it
  ASSERT_TRUE(certificate.ok());
  ScriptedServer server(certificate.certFile(), certificate.keyFile());
  const Target target = mustParse(server.URL("/x"));

  Client verifying;
  auto response = verifying.Post(Context::Background(), {.target = &target, .body = "{}"});
  ASSERT_FALSE(response.ok());
  const std::string expected = "Post \"" + target.display + "\": tls: failed to verify certificate: ";
  EXPECT_EQ(response.error().Message().substr(0, expected.size()), expected) << response.error().Message();
  EXPECT_TRUE(server.Requests().empty());

  Client insecure({.insecureSkipVerify = true});
  response = insecure.Post(Context::Background(), {.target = &target, .body = "{}"});
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->status, 200);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, "{}");
}

TEST(ClientTest, ConcurrentPostsShareTheClient) {
  ScriptedServer server;
  Client client;
  const Target target = mustParse(server.URL());
  constexpr int kThreads = 8;
  constexpr int kPosts = 25;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) {
        if (client.Post(Context::Background(), {.target = &target, .body = "{}"}).ok()) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kPosts);
  EXPECT_LE(server.Connections(), kThreads);
}

}  // namespace
}  // namespace orvane::httpclient
