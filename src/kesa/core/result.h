// Result<T>: either a value or an Error. Functions that can fail return it instead of throwing.
// KESA_TRY and KESA_ASSIGN_OR_RETURN propagate the error to the caller.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "kesa/core/error.h"

namespace kesa {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(data_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(data_));
  }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    assert(!ok());
    return *error_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

}  // namespace kesa

#define KESA_CONCAT_INNER(a, b) a##b
#define KESA_CONCAT(a, b) KESA_CONCAT_INNER(a, b)

// Evaluates `expr` (a Result); returns its error from the enclosing function on failure.
#define KESA_TRY(expr)                                         \
  do {                                                         \
    auto kesa_try_result_ = (expr);                            \
    if (!kesa_try_result_.ok()) return std::move(kesa_try_result_).error(); \
  } while (0)

#define KESA_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return std::move(tmp).error();    \
  lhs = std::move(tmp).value()

// `lhs` is a declaration or an lvalue: KESA_ASSIGN_OR_RETURN(auto x, parse(bytes));
#define KESA_ASSIGN_OR_RETURN(lhs, expr) \
  KESA_ASSIGN_OR_RETURN_IMPL(KESA_CONCAT(kesa_result_, __LINE__), lhs, expr)
