// Drives the SMTP reply parser with arbitrary server bytes and checks what a caller relies on:
// limits hold, a complete reply is also complete when exactly its bytes have arrived, and
// one byte fewer is never complete.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/platform/smtp/reply.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvane::smtp::ParseReply;
  using Status = orvane::smtp::ReplyParse::Status;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto parse = ParseReply(input);
  if (parse.status == Status::Malformed) {
    Check(static_cast<bool>(parse.error));
    return 0;
  }
  if (parse.status == Status::Incomplete) return 0;

  Check(parse.consumed > 0 && parse.consumed <= size);
  Check(!parse.reply.lines.empty() && parse.reply.lines.size() <= orvane::smtp::kMaxReplyLines);
  Check(parse.reply.code >= 100 && parse.reply.code <= 599);
  for (const auto& line : parse.reply.lines) Check(line.size() <= orvane::smtp::kMaxReplyLineLength);
  Check(!parse.reply.Describe().empty());

  const auto exact = ParseReply(input.substr(0, parse.consumed));
  Check(exact.status == Status::Complete && exact.consumed == parse.consumed);
  Check(exact.reply.code == parse.reply.code && exact.reply.lines == parse.reply.lines);
  Check(ParseReply(input.substr(0, parse.consumed - 1)).status != Status::Complete);
  return 0;
}
