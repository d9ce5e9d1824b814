#pragma once
// The console channel ("stdout"): prints each notification as a fixed block of lines. A block
// goes out in one write, so blocks of concurrent sends never interleave.

#include <cstdio>
#include <memory>
#include <string>

#include "internal/notifier/base_notifier.h"

namespace orvane::notifier {

class StdoutNotifier final : public BaseNotifier {
 public:
  // `out` is where blocks are written; tests hand in a file of their own.
  explicit StdoutNotifier(std::FILE* out = stdout);

  // Prints the block; only the context and base checks can fail it (write errors are ignored).
  domain::Outcome Send(const ContextPtr& ctx, const domain::Notification& notification) override;

  // The block printed for `notification`.
  static std::string Block(const domain::Notification& notification);

 private:
  std::FILE* out_;
};

std::shared_ptr<StdoutNotifier> NewStdoutNotifier();

}  // namespace orvane::notifier
