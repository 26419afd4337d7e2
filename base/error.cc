/*
 * Builds error chains from shared links and walks them to compose messages or find a sentinel.
 * Wrapping copies no links, only a pointer to the cause's first one.
 */
#include "base/error.h"

namespace base {

Error Error::New(std::string text) {
  return Error(std::make_shared<ErrorDetail>(std::move(text)));
}

Error Error::Wrap(std::string context, Error cause) {
  auto d = std::make_shared<ErrorDetail>(std::move(context));
  d->cause_ = cause.rep_;
  return Error(std::move(d));
}

Error Error::WithCause(std::string text, Error cause) {
  auto d = std::make_shared<ErrorDetail>(std::move(text));
  d->cause_ = cause.rep_;
  d->join_cause_ = false;
  return Error(std::move(d));
}

Error Error::FromDetail(std::shared_ptr<ErrorDetail> detail, Error cause) {
  // A null detail yields success, even when a cause was given.
  if (!detail) return Error();
  if (cause.rep_) detail->cause_ = cause.rep_;
  return Error(std::move(detail));
}

std::string Error::MessageOf(const ErrorDetail* d) {
  if (d == nullptr) return {};
  std::string own = d->Text();
  // A link that hides its cause also hides everything below it from the message.
  if (!d->join_cause_ || d->cause_ == nullptr) return own;
  std::string rest = MessageOf(d->cause_.get());
  if (rest.empty()) return own;
  if (own.empty()) return rest;
  return own + ": " + rest;
}

std::string Error::message() const { return MessageOf(rep_.get()); }

Error Error::cause() const { return rep_ ? Error(rep_->cause_) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.rep_) return rep_ == nullptr;
  for (const ErrorDetail* d = rep_.get(); d != nullptr; d = d->cause_.get()) {
    // Links match by address, so two errors made separately with equal text differ.
    if (d == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace base
