#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace kiv::base {

// A failure as the user will read it: one human-readable message.
struct Error {
    std::string message;
};

inline Error fail(std::string message) {
    return Error{std::move(message)};
}

// A value or a human-readable message. Failures travel as values; exceptions
// never cross module boundaries.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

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

    const std::string& error() const {
        assert(!ok());
        return std::get<1>(data_).message;
    }
    Error take_error() && { return std::get<1>(std::move(data_)); }

private:
    std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.message)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const {
        assert(failed_);
        return error_;
    }
    Error take_error() && { return Error{std::move(error_)}; }

private:
    std::string error_;
    bool failed_ = false;
};

using Status = Result<void>;

inline Status ok() {
    return {};
}

} // namespace kiv::base

// Ends the enclosing function, which returns a Result or a Status, with the
// error of `result` (any Result or Status expression) when it failed.
#define KIV_TRY(result)                                                                            \
    do {                                                                                           \
        if (auto&& kiv_try_result_ = (result); !kiv_try_result_) {                                 \
            return std::move(kiv_try_result_).take_error();                                        \
        }                                                                                          \
    } while (false)

// Declares `name` as the Result of `expr` and ends the enclosing function,
// which returns a Result or a Status, with its error when it failed; past
// this line `*name` holds the value.
#define KIV_TRY_LET(name, expr)                                                                    \
    auto name = (expr);                                                                            \
    if (!name) {                                                                                   \
        return std::move(name).take_error();                                                       \
    }                                                                                              \
    static_assert(true, "a semicolon ends KIV_TRY_LET")
