#pragma once
// Errors as values. An Error is immutable and cheap to copy: a message, a kind and an optional
// cause. Wrapping puts context in front ("failed to ping Firebird: <cause>") and keeps the
// cause, so callers decide by kind (is()) instead of parsing text.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace brisvane {

enum class ErrorKind { other, not_found, http_status, timeout, parse };

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other, int status = 0)
      : message_(std::move(message)), kind_(kind), status_(status) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // HTTP status code carried by an http_status error (0 otherwise).
  int status() const { return status_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has the kind.
  bool Is(ErrorKind kind) const;
  // Status code of the first http_status error in the chain, or 0.
  int HttpStatus() const;

  // "context: message", keeping this error as the cause. An empty context returns the
  // error unchanged.
  Error wrap(std::string_view context) const&;
  Error wrap(std::string_view context) &&;

 private:
  std::string message_;
  ErrorKind kind_;
  int status_;
  std::shared_ptr<const Error> cause_;
};

// Result<T>: a value or an Error. Nothing throws across a module boundary.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error e) : std::expected<T, Error>(std::unexpected<Error>(std::move(e))) {}
};

template <>
class [[nodiscard]] Result<void> : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Result(Error e) : std::expected<void, Error>(std::unexpected<Error>(std::move(e))) {}
};

using Status = Result<void>;

inline Status ok() {
  return {};
}

}  // namespace brisvane

#define BV_CONCAT_INNER(a, b) a##b
#define BV_CONCAT(a, b) BV_CONCAT_INNER(a, b)

// Returns the error of `expr`, wrapped in `context` ("" returns it unchanged).
#define BV_TRY(expr, context)                                                    \
  do {                                                                           \
    auto&& bv_try_result_ = (expr);                                              \
    if (!bv_try_result_) return std::move(bv_try_result_.error()).wrap(context); \
  } while (0)

// Declares or assigns `var` from the value of `expr`, or returns its wrapped error.
#define BV_TRY_ASSIGN(var, expr, context)                                   \
  auto&& BV_CONCAT(bv_try_r_, __LINE__) = (expr);                           \
  if (!BV_CONCAT(bv_try_r_, __LINE__))                                      \
    return std::move(BV_CONCAT(bv_try_r_, __LINE__).error()).wrap(context); \
  var = std::move(*BV_CONCAT(bv_try_r_, __LINE__))
