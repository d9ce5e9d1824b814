#pragma once
// SMTP replies (RFC 5321 section 4.2): one or more lines "ddd-text", ended by "ddd text" or a
// bare "ddd", all with the same code. Parsing is a plain function over the bytes received so
// far, with hard limits, so a hostile server cannot make the client buffer without bound.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"

namespace orvane::smtp {

// Longest reply line accepted, without its line end.
inline constexpr std::size_t kMaxReplyLineLength = 4096;
// Most lines accepted in one reply.
inline constexpr std::size_t kMaxReplyLines = 100;

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text of each line, after the code and its separator

  // The text of all lines joined by "\n".
  std::string Text() const;
  // "code text", the form in which an unexpected reply is reported.
  std::string Describe() const;
};

struct ReplyParse {
  enum class Status { Incomplete, Complete, Malformed };
  Status status = Status::Incomplete;
  Reply reply;               // when Complete
  std::size_t consumed = 0;  // when Complete: bytes of `input` that made up the reply
  Error error;               // when Malformed
};

// Parses the reply at the start of `input`. Lines end in CR LF or a bare LF. Incomplete means
// every line so far is sound and the final line has not arrived yet.
ReplyParse ParseReply(std::string_view input);

}  // namespace orvane::smtp
