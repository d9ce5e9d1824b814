#pragma once
// Error values: an empty Error means success; a present one carries a message and, optionally,
// the error it wraps. Wrapping writes "outer: inner" and keeps the inner error findable with Is.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orvane {

class Error {
 public:
  Error() = default;  // success

  // A new error with the given message.
  static Error New(std::string message);
  // An error whose message is `outer + ": " + inner.Message()` and which wraps `inner`.
  // Wrapping a success yields a plain error with message `outer`.
  static Error Wrap(std::string_view outer, const Error& inner);

  // True when this holds an error (so `if (err)` reads as "if there was an error").
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The full message; empty for success.
  const std::string& Message() const noexcept;
  // The wrapped error, or success when this one wraps nothing.
  Error Unwrap() const;

  // Identity: true when both refer to the same error value (copies share identity).
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> wrapped;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when `err`, or any error it wraps, is `target` (by identity, like a sentinel error).
bool Is(const Error& err, const Error& target) noexcept;

// A value or an error. `ok()` tells which; `value()` and `error()` read them.
template <typename T>
class Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; success when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(data_); }

 private:
  std::variant<T, Error> data_;
};

}  // namespace orvane
