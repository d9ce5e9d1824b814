// Request bodies through decoding, validation, conversion and the answer encoding; the same
// bytes as a query string through the listing filter and as a path through the router's path
// handling.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/rest/decode.h"
#include "api/rest/encode.h"
#include "api/rest/handler.h"
#include "api/rest/path.h"
#include "api/rest/records.h"
#include "internal/platform/json/writer.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void encodes(const orvane::rest::Notification& n) {
  std::string out;
  orvane::json::Writer w(out);
  orvane::rest::Write(w, n);
  // Everything a decoded request can hold is writable.
  check(!w.error());
}

void single(std::string_view body) {
  orvane::rest::SendNotificationRequest req;
  if (orvane::rest::DecodeSendNotificationRequest(body, req)) return;
  const bool valid = !req.Validate();
  check(valid == (!req.Type.empty() && !req.Recipients.empty() && !req.Body.empty()));
  encodes(req.ToNotification()->Snapshot());
}

void batch(std::string_view body) {
  orvane::rest::SendBatchNotificationsRequest req;
  if (orvane::rest::DecodeSendBatchNotificationsRequest(body, req)) return;
  for (auto& element : req.Notifications) {
    (void)element.Validate();
    encodes(element.ToNotification()->Snapshot());
  }
}

void path(std::string_view raw) {
  const auto decoded = orvane::rest::decodePath(raw);
  if (!decoded) return;
  const std::string clean = orvane::rest::cleanPath(*decoded);
  check(orvane::rest::isCanonicalPath(clean));
  check(orvane::rest::cleanPath(clean) == clean);
  check(orvane::rest::isCanonicalPath(*decoded) == (clean == *decoded));
  const auto back = orvane::rest::decodePath(orvane::rest::escapePath(clean));
  check(back && *back == clean);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  single(bytes);
  batch(bytes);
  (void)orvane::rest::parseNotificationFilter(bytes);
  path(bytes);
  return 0;
}
