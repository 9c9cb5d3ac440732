// Errors as values: every operation that can fail returns Result<T>, whose error carries the
// plain message text that finally reaches the user.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace pavonix {

struct Error {
  std::string message;

  explicit Error(std::string text) : message(std::move(text)) {}
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The error branch of any Result, e.g. `return fail("No choices in response");`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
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
