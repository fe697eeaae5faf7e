/*
 * Both lookups walk the cause chain from the outermost error inward, because wrapping builds a new
 * error of the default kind and leaves the original kind and status on the cause.
 */
#include "core/error.hpp"

namespace brisvane {

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

int Error::HttpStatus() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == ErrorKind::http_status) return e->status_;
  }
  return 0;
}

Error Error::wrap(std::string_view context) const& {
  return Error(*this).wrap(context);
}

Error Error::wrap(std::string_view context) && {
  if (context.empty()) return std::move(*this);
  std::string msg;
  msg.reserve(context.size() + 2 + message_.size());
  msg.append(context).append(": ").append(message_);
  Error out(std::move(msg));
  // The message has been copied into the new text by now, so this error can be moved whole.
  out.cause_ = std::make_shared<const Error>(std::move(*this));
  return out;
}

}  // namespace brisvane
