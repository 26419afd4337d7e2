// Errors as cheap values.
//
// An `Error` is either empty (success) or a shared, immutable chain of
// causes: each link has its own text and, optionally, the error it wraps.
// The full message of a wrapping error is its own text followed by ": " and
// the message of its cause, so
//
//   Error e = Error::Wrap("schema", Error::New("no such table"));
//   e.message() == "schema: no such table"
//
// `Is` recognises a sentinel anywhere in the chain by identity; `As<T>` finds
// a typed detail (a subclass of `ErrorDetail`) anywhere in the chain.
//
// `Result<T>` holds either a value or a non-empty `Error`.
//
// Both are `[[nodiscard]]` and the build makes a dropped one an error: a
// caller handles every error, or discards it with `(void)` and a comment
// saying why it may be lost.
//
// Thread-safety: values are immutable after construction and safe to share
// between threads.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace base {

// One link of an error chain. Subclass it to carry typed fields; override
// `Text` when the text is computed from those fields.
class ErrorDetail {
 public:
  explicit ErrorDetail(std::string text = {}) : text_(std::move(text)) {}
  virtual ~ErrorDetail() = default;
  // This link's own text, without its cause.
  virtual std::string Text() const { return text_; }

 protected:
  // For typed errors whose Text already says it all: the cause stays
  // reachable through Is/As/cause() but message() leaves it out.
  void HideCauseText() { join_cause_ = false; }

 private:
  friend class Error;
  std::string text_;                          // own text of this link
  std::shared_ptr<const ErrorDetail> cause_;  // wrapped error, may be null
  bool join_cause_ = true;                    // message() appends ": cause"
};

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with `text` and no cause.
  static Error New(std::string text);
  // A new error with a formatted text: Error::Format("bad port {}", p).
  template <typename... A>
  static Error Format(fmt::format_string<A...> f, A&&... args) {
    return New(fmt::format(f, std::forward<A>(args)...));
  }
  // `context: cause` (Go's fmt.Errorf("context: %w", cause)). Wrapping an
  // empty cause yields an error with the context alone.
  static Error Wrap(std::string context, Error cause);
  // An error whose whole message is `text` and which still reports `cause`
  // to Is/As (for messages where the cause is not at the end).
  static Error WithCause(std::string text, Error cause);
  // A typed error: detail is a subclass of ErrorDetail.
  static Error FromDetail(std::shared_ptr<ErrorDetail> detail, Error cause = {});
  template <typename T, typename... A>
  static Error Make(A&&... args) {
    return FromDetail(std::make_shared<T>(std::forward<A>(args)...));
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true on error

  // The full message, causes included; empty for success.
  std::string message() const;
  // The wrapped error (empty when none).
  Error cause() const;
  // True when `target` (a non-empty error) is this error or one of its causes.
  bool Is(const Error& target) const;
  // The first link of type T in the chain, or null.
  template <typename T>
  const T* As() const {
    for (const ErrorDetail* d = rep_.get(); d != nullptr; d = d->cause_.get()) {
      if (auto* t = dynamic_cast<const T*>(d)) return t;
    }
    return nullptr;
  }

 private:
  explicit Error(std::shared_ptr<const ErrorDetail> rep) : rep_(std::move(rep)) {}
  static std::string MessageOf(const ErrorDetail* d);
  std::shared_ptr<const ErrorDetail> rep_;
};

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {  // NOLINT
    assert(!std::get<Error>(v_).ok() && "Result built from an empty Error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  // The value, or `fallback` on error.
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

  // The error; empty on success.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base

// Lets fmt print errors with {}.
template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
