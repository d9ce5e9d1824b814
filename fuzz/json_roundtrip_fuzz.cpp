// Parses arbitrary bytes; a value that parses must write, reparse and write again to the same
// text, and the record decoders must take any parsed value without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/domain/json_form.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"

namespace {

std::string WriteValue(const boost::json::value& value) {
  std::string out;
  orvane::json::Writer w(out);
  w.Value(value);
  if (w.error()) std::abort();  // parsed values hold only finite numbers
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = orvane::json::Parse(text);
  if (!node) return 0;

  const std::string first = WriteValue(node->ToValue());
  auto again = orvane::json::Parse(first);
  if (!again) std::abort();
  if (WriteValue(again->ToValue()) != first) std::abort();

  orvane::domain::Notification n;
  (void)orvane::domain::ReadNotification(*node, n);
  orvane::domain::QueueMessage m;
  if (!orvane::domain::ReadQueueMessage(*node, m) && m.Notification) {
    std::string out;
    orvane::json::Writer w(out);
    orvane::domain::WriteQueueMessage(w, m);
  }
  return 0;
}
