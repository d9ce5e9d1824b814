/*
 * Copies the message in one pass, with lineStart recording whether the next character opens a line
 * and so needs its dot doubled.
 */
#include "internal/platform/smtp/dot_stuffing.h"

namespace orvane::smtp {

void AppendDataBlock(std::string& out, std::string_view message) {
  out.reserve(out.size() + message.size() + message.size() / 32 + 5);
  bool lineStart = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out.append("\r\n");
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = false;
  }
  // Closes an unfinished last line; an empty message gets only the final dot line.
  if (!lineStart) out.append("\r\n");
  out.append(".\r\n");
}

}  // namespace orvane::smtp
