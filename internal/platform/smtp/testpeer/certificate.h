#pragma once
// Test certificates made with the openssl command line in a fresh temporary directory, which
// is removed again with the object.

#include <string>
#include <string_view>

namespace orvane::smtp::testpeer {

class Certificate {
 public:
  // A self-signed certificate (it is its own CA) with the given subjectAltName entries, e.g.
  // "DNS:localhost,IP:127.0.0.1". Check ok() before use.
  explicit Certificate(std::string_view subjectAltNames = "DNS:localhost,IP:127.0.0.1");
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  bool ok() const noexcept { return ok_; }
  const std::string& certFile() const noexcept { return certFile_; }
  const std::string& keyFile() const noexcept { return keyFile_; }

 private:
  std::string dir_;
  std::string certFile_;
  std::string keyFile_;
  bool ok_ = false;
};

}  // namespace orvane::smtp::testpeer
