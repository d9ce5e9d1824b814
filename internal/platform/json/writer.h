#pragma once
// Compact JSON writer with the exact form the API promises: keys in the order given (records),
// ascending byte order for maps, HTML-safe escapes, invalid UTF-8 as \ufffd, and numbers of
// free-form values written as ECMAScript prints a double.

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/platform/time/time_point.h"

namespace orvane::json {

// Appends `text` as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view text);
// Appends a finite double in ECMAScript Number-to-String form (shortest round trip; exponent
// form below 1e-6 and from 1e21 in magnitude). Returns false, appending nothing, for NaN or
// infinities.
bool AppendNumber(std::string& out, double value);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);  // inside an object, before each value

  void String(std::string_view text);
  void Int(std::int64_t value);
  void Double(double value);  // ECMAScript form; NaN and infinities make the writer fail
  void Bool(bool value);
  void Null();
  void Time(const orvane::Time& t);  // RFC 3339; a year outside 0..9999 makes the writer fail
  // Any JSON value: objects with keys in ascending byte order, every number as a double.
  void Value(const boost::json::value& value);
  void Object(const boost::json::object& object);
  void StringList(const std::vector<std::string>& items);  // always an array, [] when empty

  // The first failure met while writing; the text written so far is then unusable.
  const Error& error() const noexcept { return error_; }

 private:
  void beforeValue();
  std::string& out_;
  bool needComma_ = false;
  Error error_;
};

}  // namespace orvane::json
