/*
 * Keeps an error as a chain of immutable, shared nodes: wrapping adds a node in front with the
 * joined message, and Is walks the chain comparing node pointers, not texts.
 */
#include "internal/platform/errors/error.h"

namespace orvane {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Wrap(std::string_view outer, const Error& inner) {
  if (!inner) return New(std::string(outer));
  std::string message;
  message.reserve(outer.size() + 2 + inner.Message().size());
  message.append(outer).append(": ").append(inner.Message());
  return Error(std::make_shared<const Node>(Node{std::move(message), inner.node_}));
}

const std::string& Error::Message() const noexcept {
  // Message returns a reference, so success needs a string that outlives the call.
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::Unwrap() const { return node_ ? Error(node_->wrapped) : Error(); }

bool Is(const Error& err, const Error& target) noexcept {
  // The loop stops at success and so could never match it; a success target is answered here.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace orvane
