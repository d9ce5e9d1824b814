#pragma once
// The status line and header block of an answer, written straight into a reusable buffer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/message.h"

namespace orvane::http {

struct ResponseHead {
  unsigned version = 11;  // 10 or 11
  int status = 200;       // 100..999
  const std::vector<Header>* headers = nullptr;  // the handler's, in their order
  std::optional<std::size_t> contentLength;      // none for statuses that carry no body
  bool keepAlive = true;
};

// Appends `head` to `out`. Handler headers that could split the answer, or that the server owns
// (Content-Length, Connection, Transfer-Encoding), are left out; Date is added unless given.
void AppendResponseHead(std::string& out, const ResponseHead& head);

// The Date header's value for now, formatted once per second per thread.
std::string_view DateHeader();

}  // namespace orvane::http
