// Errors as values: every operation that can fail returns Result<T>, whose error carries the
// plain message text that finally reaches the user, and a kind that says what sort of failure
// it is (browser mode answers with an HTTP status by kind).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pavonix {

enum class ErrorKind {
  invalid_argument,  // the caller asked for something that cannot be done as asked
  not_found,         // what was named does not exist
  conflict,          // it clashes with what is stored (a name taken, a row referenced)
  unavailable,       // something needed cannot be reached now (a locked database, a keyring)
  cancelled,         // the user stopped the work before it ended
  internal,          // anything else
};

// "invalid argument", "not found", ... for logs and tests.
std::string_view kind_name(ErrorKind kind);

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::internal;

  explicit Error(std::string text, ErrorKind k = ErrorKind::internal)
      : message(std::move(text)), kind(k) {}
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The error branch of any Result, e.g. `return fail("No choices in response");`.
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::internal) {
  return std::unexpected(Error(std::move(message), kind));
}

// What a step stopped by the user answers; a stopped tool call's result reads
// "Error: Cancelled by the user".
inline std::unexpected<Error> fail_cancelled() {
  return fail("Cancelled by the user", ErrorKind::cancelled);
}

inline bool is_cancelled(const Error& error) {
  return error.kind == ErrorKind::cancelled;
}

namespace detail {
template <class T>
T unwrap(std::expected<T, Error>&& result) {
  return std::move(*result);
}
inline void unwrap(std::expected<void, Error>&&) {}
}  // namespace detail

// Unwraps a Result or returns its error from the enclosing function (GNU statement expression,
// which GCC and Clang both support); works for Result<void> too.
#define PAVONIX_TRY(...)                                                                      \
  ({                                                                                          \
    auto pavonix_try_result_ = (__VA_ARGS__);                                                 \
    if (!pavonix_try_result_) return std::unexpected(std::move(pavonix_try_result_).error()); \
    ::pavonix::detail::unwrap(std::move(pavonix_try_result_));                                \
  })

}  // namespace pavonix
