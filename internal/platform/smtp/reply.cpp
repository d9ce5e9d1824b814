/*
 * Turns received bytes into an SMTP reply and formats replies as text. ParseReply keeps no state
 * between calls: it scans from the first byte each time, so a caller adds bytes and calls again
 * while the result is Incomplete, then drops the consumed bytes once it is Complete.
 */
#include "internal/platform/smtp/reply.h"

namespace orvane::smtp {
namespace {

ReplyParse Malformed(std::string_view why) {
  ReplyParse parse;
  parse.status = ReplyParse::Status::Malformed;
  parse.error = Error::New("smtp: malformed reply: " + std::string(why));
  return parse;
}

// The code of a line, or -1 when it does not start with a three-digit code of classes 1 to 5.
int LineCode(std::string_view line) {
  if (line.size() < 3) return -1;
  for (std::size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
  }
  if (line[0] < '1' || line[0] > '5') return -1;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

std::string Reply::Text() const {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) text.push_back('\n');
    text.append(lines[i]);
  }
  return text;
}

std::string Reply::Describe() const {
  std::string text = Text();
  std::string described = std::to_string(code);
  if (!text.empty()) described.append(" ").append(text);
  return described;
}

ReplyParse ParseReply(std::string_view input) {
  ReplyParse parse;
  std::size_t pos = 0;
  while (true) {
    const std::size_t newline = input.find('\n', pos);
    if (newline == std::string_view::npos) {
      // The extra 1 leaves room for a CR whose LF has not arrived, so 4097 pending bytes may wait
      // and 4098 are refused.
      if (input.size() - pos > kMaxReplyLineLength + 1) return Malformed("line too long");
      return parse;  // Incomplete
    }
    std::string_view line = input.substr(pos, newline - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxReplyLineLength) return Malformed("line too long");
    // Tested before adding, so the 100th line is accepted and the 101st refused.
    if (parse.reply.lines.size() == kMaxReplyLines) return Malformed("too many lines");

    const int code = LineCode(line);
    if (code < 0) return Malformed("no reply code");
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return Malformed("bad separator");
    if (!parse.reply.lines.empty() && code != parse.reply.code) return Malformed("reply code changed");
    parse.reply.code = code;
    // Both "250" and "250-" give an empty text, which keeps one entry per line.
    parse.reply.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
    pos = newline + 1;

    // LineCode has ensured three characters, so line[3] is read only when a fourth exists.
    if (line.size() == 3 || line[3] == ' ') {
      parse.status = ReplyParse::Status::Complete;
      parse.consumed = pos;
      return parse;
    }
  }
}

}  // namespace orvane::smtp
