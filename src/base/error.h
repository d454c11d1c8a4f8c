#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// An error value: a message, an optional wrapped cause and an optional
// identity. Sentinels are named constants compared by identity through the
// whole chain, so callers can ask `is(err, ErrHelperUnavailable)` no matter
// how many layers wrapped it. Copies share the same immutable node.
class Error {
 public:
  // A fresh error with its own identity; store it in a named constant to use
  // it as a sentinel.
  explicit Error(std::string message);

  // Wraps `cause` under a text that already contains the cause's message
  // somewhere in it; message() is `message` alone, and the cause stays
  // reachable for `is` and `as`. Use `wrap` for the common "what: cause" form.
  static Error wrapping(std::string message, const Error& cause);

  // An error that carries a typed payload (a field list, a package name...)
  // reachable with `as<T>` through wrapping.
  template <class T>
  static Error withDetail(std::string message, T detail) {
    Error e(std::move(message));
    e.node_->detail = std::move(detail);
    return e;
  }

  const std::string& message() const { return node_->message; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // True when this error or any error it wraps is `target` (by identity).
  bool is(const Error& target) const;

  template <class T>
  const T* as() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = std::any_cast<T>(&e->node_->detail)) return p;
    }
    return nullptr;
  }

  bool sameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::any detail;
  };
  std::shared_ptr<Node> node_;
};

// "what: cause", keeping the cause retrievable.
Error wrap(std::string_view what, const Error& cause);

inline bool is(const Error& err, const Error& target) {
  return err.is(target);
}

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Success value of Result<void>.
inline Result<void> ok() {
  return {};
}

}  // namespace base
