/*
 * Runs the openssl command line to put a self-signed certificate and its key, valid for two days,
 * into a newly made directory that goes away with the object.
 */
#include "internal/platform/smtp/testpeer/certificate.h"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

namespace orvane::smtp::testpeer {

Certificate::Certificate(std::string_view subjectAltNames) {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-cert-XXXXXX").string();
  // When this fails, dir_ stays empty and ok_ stays false, so the destructor has nothing to
  // remove.
  if (mkdtemp(pattern.data()) == nullptr) return;
  dir_ = pattern;
  certFile_ = dir_ + "/cert.pem";
  keyFile_ = dir_ + "/key.pem";
  const std::string command = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=orvane-test "
      "-addext 'subjectAltName={}' -keyout '{}' -out '{}' >/dev/null 2>&1",
      subjectAltNames, keyFile_, certFile_);
  ok_ = std::system(command.c_str()) == 0;
}

Certificate::~Certificate() {
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace orvane::smtp::testpeer
