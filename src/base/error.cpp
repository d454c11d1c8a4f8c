#include "base/error.h"

namespace base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error Error::wrapping(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->sameAs(target)) return true;
  }
  return false;
}

Error wrap(std::string_view what, const Error& cause) {
  std::string msg(what);
  msg += ": ";
  msg += cause.message();
  return Error::wrapping(std::move(msg), cause);
}

}  // namespace base
