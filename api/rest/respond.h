#pragma once
// Writing one answer: a JSON body followed by a line feed with the type "application/json", or,
// when the value cannot be encoded, a plain-text 500 carrying the encoder's message.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "api/rest/encode.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/http/message.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/time/time_point.h"

namespace orvane::rest {

// The map-shaped bodies; their keys are written in ascending byte order.
struct ErrorBody {
  std::string details;
  std::string_view error;
};
struct CancelConfirmation {};
struct HealthBody {
  orvane::Time time;  // written as given; the handler passes UTC
};
void Write(json::Writer& w, const ErrorBody& body);
void Write(json::Writer& w, const CancelConfirmation& body);
void Write(json::Writer& w, const HealthBody& body);

// Completes an answer whose JSON text was written into `body`; `encodeError` is the writer's.
void finishJSON(http::Response& w, int status, std::string&& body, const orvane::Error& encodeError);

// `sizeHint` is what the body is likely to need, so that it is allocated once.
template <typename T>
void respondJSON(http::Response& w, int status, const T& data, std::size_t sizeHint = 256) {
  std::string body;
  body.reserve(sizeHint);
  json::Writer writer(body);
  Write(writer, data);
  finishJSON(w, status, std::move(body), writer.error());
}

// {"details": message + ": " + err (message alone when err is absent), "error": message}.
void respondError(http::Response& w, int status, std::string_view message, const orvane::Error& err);

}  // namespace orvane::rest
