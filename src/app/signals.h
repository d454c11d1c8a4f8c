#pragma once

#include <memory>

#include "base/context.h"

namespace app {

// A context that ends on an interrupt (Ctrl+C, Ctrl+Break) or termination
// request (SIGTERM; console close, log-off and shut-down on Windows).
// Releasing it (or destroying it) cancels the context and stops listening.
class InterruptContext {
 public:
  InterruptContext();
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const base::Context& context() const { return ctx_; }
  void release();

 private:
  struct Impl;
  base::Context ctx_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app
