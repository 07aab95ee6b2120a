// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// qv::result<T>: a value or a qv::error, the answer of every API call that can fail.
///
/// std::expected would be the standard form, but it is C++23: the project builds as C++20 and one of
/// its continuous-integration compilers (clang 14 with libstdc++ 12) cannot compile `<expected>` at all.
/// This type keeps the same spelling for what it has (has_value, value, error, operator*, operator->),
/// so code written against it moves to std::expected with few changes.
///
/// No exception is needed to use it: test it (has_value() or operator bool) and read error(). The one
/// exception of the API is value() on a result that holds an error: it throws std::system_error with
/// the error's code and detail.
///
/// Thread contract: thread-bound (a plain value, no lock).

#include <qvsensor/error.h>

#include <optional>
#include <system_error>
#include <utility>

namespace qv {

template <class T>
class result {
public:
    using value_type = T;

    /// A result holding value.
    result(T value) : fValue(std::move(value)) {}
    /// A result holding an error.
    result(qv::error failure) : fError(std::move(failure)) {}
    result(errc code, std::string detail = {}) : result(qv::error{code, std::move(detail)}) {}

    bool has_value() const noexcept { return fValue.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }

    /// The value; throws std::system_error when the result holds an error.
    T& value() & {
        check();
        return *fValue;
    }
    const T& value() const& {
        check();
        return *fValue;
    }
    T&& value() && {
        check();
        return std::move(*fValue);
    }
    /// The value, or fallback when the result holds an error.
    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? *fValue : static_cast<T>(std::forward<U>(fallback));
    }

    /// The error; only meaningful when has_value() is false.
    const qv::error& error() const& noexcept { return fError; }

    /// The value without a check: only when has_value() is true.
    T& operator*() & noexcept { return *fValue; }
    const T& operator*() const& noexcept { return *fValue; }
    T* operator->() noexcept { return &*fValue; }
    const T* operator->() const noexcept { return &*fValue; }

private:
    void check() const {
        if (!has_value()) throw std::system_error(fError.error_code(), fError.detail);
    }

    std::optional<T> fValue;
    qv::error fError;  ///< the failure when fValue is empty
};

/// The answer of a call that gives no value: success, or an error.
template <>
class result<void> {
public:
    using value_type = void;

    result() = default;
    result(qv::error failure) : fError(std::move(failure)) {}
    result(errc code, std::string detail = {}) : fError(qv::error{code, std::move(detail)}) {}

    bool has_value() const noexcept { return !fError.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }

    /// Throws std::system_error when the result holds an error.
    void value() const {
        if (fError) throw std::system_error(fError->error_code(), fError->detail);
    }

    const qv::error& error() const& noexcept {
        static const qv::error none{};
        return fError ? *fError : none;
    }

private:
    std::optional<qv::error> fError;
};

}  // namespace qv
