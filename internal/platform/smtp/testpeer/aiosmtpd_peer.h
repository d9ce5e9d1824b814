#pragma once
// Debian's aiosmtpd as a real SMTP peer for interoperability tests: started on 127.0.0.1 with
// an ephemeral port, STARTTLS and AUTH PLAIN required, stopped by its PID with the object.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::smtp::testpeer {

// One message as aiosmtpd accepted it.
struct ReceivedMail {
  std::string mailFrom;
  std::vector<std::string> mailOptions;  // the MAIL FROM parameters, e.g. BODY=8BITMIME
  std::vector<std::string> recipients;
  bool tls = false;
  std::string user;     // the authenticated user name
  std::string content;  // the message with the SMTP transparency removed
};

class AiosmtpdPeer {
 public:
  AiosmtpdPeer(std::string_view certFile, std::string_view keyFile, std::string_view user, std::string_view password);
  ~AiosmtpdPeer();
  AiosmtpdPeer(const AiosmtpdPeer&) = delete;
  AiosmtpdPeer& operator=(const AiosmtpdPeer&) = delete;

  // 0 when the server did not start.
  std::uint16_t port() const noexcept { return port_; }
  // The next accepted message, or none within a generous time limit.
  std::optional<ReceivedMail> NextMail();

 private:
  std::optional<std::string> readLine();

  pid_t pid_ = -1;
  int out_ = -1;  // the server's standard output
  std::string buffer_;
  std::uint16_t port_ = 0;
};

}  // namespace orvane::smtp::testpeer
