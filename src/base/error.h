// Errors are values: one error type with a kind, the text the user or caller sees,
// an optional service payload and an optional cause ("wrapped" error).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace base {

enum class Kind {
  plain,
  api,        // a service error; carries an ApiError
  canceled,   // the context was cancelled
  deadline,   // the context's deadline passed
  not_found,  // a file or folder is missing
  exists,     // a file or folder exists already
  io,         // any other file-system or system error
};

// The payload of a service error.
struct ApiError {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::chrono::seconds RetryAfter{0};
};

class Error {
 public:
  Error() = default;
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error plain(std::string message) { return {Kind::plain, std::move(message)}; }
  static Error canceled() { return {Kind::canceled, "context canceled"}; }
  static Error deadlineExceeded() { return {Kind::deadline, "context deadline exceeded"}; }
  // A service error; its text is "velkran: <status> <code>: <message>".
  static Error api(ApiError payload);
  // A system error: the kind follows the code (ENOENT gives not_found, EEXIST exists).
  static Error sys(std::string message, std::error_code ec);
  // errno of the last failed call, with "op path: strerror" as text.
  static Error errnoError(std::string_view op, std::string_view path, int err);

  // A new error whose text is prefix + ": " + this error's text, with this error
  // attached as its cause, so is() and asApi() still find it.
  [[nodiscard]] Error wrap(std::string_view prefix) const;
  // A new error with exactly the given text and this error as its cause.
  [[nodiscard]] Error withText(std::string text) const;

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::error_code& code() const { return ec_; }
  const Error* cause() const { return cause_.get(); }
  const ApiError* apiPayload() const { return api_ ? &*api_ : nullptr; }

 private:
  Kind kind_ = Kind::plain;
  std::string message_;
  std::error_code ec_;
  std::optional<ApiError> api_;
  std::shared_ptr<const Error> cause_;
};

// True when the error, or an error it wraps, is of the kind. A system error whose
// code says "no such file" counts as not_found whatever its kind.
bool is(const Error& err, Kind kind);
// The service payload of the error or of the first wrapped service error.
const ApiError* asApi(const Error& err);
// The first system error code in the chain, or an empty code.
std::error_code sysCode(const Error& err);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error::plain(std::move(message)));
}

}  // namespace base

// Propagates the error of a Result expression; binds its value to `var`.
#define VELKRAN_CAT2(a, b) a##b
#define VELKRAN_CAT(a, b) VELKRAN_CAT2(a, b)
#define TRY(var, expr)                                                   \
  auto VELKRAN_CAT(try_r_, __LINE__) = (expr);                           \
  if (!VELKRAN_CAT(try_r_, __LINE__))                                    \
    return std::unexpected(std::move(VELKRAN_CAT(try_r_, __LINE__)).error()); \
  auto var = std::move(*VELKRAN_CAT(try_r_, __LINE__))
// The same for Result<void>.
#define TRY_VOID(expr)                                                   \
  do {                                                                   \
    auto try_v_ = (expr);                                                \
    if (!try_v_) return std::unexpected(std::move(try_v_).error());      \
  } while (0)
