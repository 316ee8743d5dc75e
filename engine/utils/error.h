// Failure values: an Error carries a message and the chain of contexts it passed through; Result<T>
// holds a value or an Error. TRY unwraps a Result or returns its error from the enclosing function.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lumo::utils {

// What a caller may branch on. Most errors are Other: they are reported, not told apart.
enum class ErrorKind : uint8_t {
    Other,
    // A script context error that repeats the one reported just before (same thread, cursor and
    // message): already logged, so the caller stays quiet.
    RepeatedContextError,
    // A VM slice failed unrecoverably (an exception escaped it); the VM worker ends after it.
    VmSliceFatal,
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}
    Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

    template <typename... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // The innermost message, as created.
    const std::string& message() const { return message_; }
    // An optional numeric detail of a format's own errors (a module's enum cast to int), for tests and
    // reports; control flow branches on kind().
    int code() const { return code_; }
    ErrorKind kind() const { return kind_; }
    // Contexts from innermost to outermost.
    const std::vector<std::string>& contexts() const { return contexts_; }

    // Adds an outer context; the text shows as "context: cause".
    Error& with_context(std::string context) & {
        contexts_.push_back(std::move(context));
        return *this;
    }
    Error&& with_context(std::string context) && {
        contexts_.push_back(std::move(context));
        return std::move(*this);
    }

    // "outer: inner: message".
    std::string to_string() const {
        std::string out;
        for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
            out += *it;
            out += ": ";
        }
        out += message_;
        return out;
    }

    bool operator==(const Error& other) const {
        return to_string() == other.to_string() && code_ == other.code_ && kind_ == other.kind_;
    }

private:
    std::string message_;
    int code_ = 0;
    ErrorKind kind_ = ErrorKind::Other;
    std::vector<std::string> contexts_;
};

template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : data_(std::in_place_index<0>, value) {}
    Result(T&& value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(const E& error) : data_(std::in_place_index<1>, error) {}
    Result(E&& error) : data_(std::in_place_index<1>, std::move(error)) {}
    template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                                      !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}

    bool ok() const { return data_.index() == 0; }
    bool is_error() const { return data_.index() == 1; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(data_); }
    const T& value() const& { assert(ok()); return std::get<0>(data_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }
    T release_value() { return std::get<0>(std::move(data_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { assert(!ok()); return std::get<1>(data_); }
    const E& error() const& { assert(!ok()); return std::get<1>(data_); }
    E release_error() { return std::get<1>(std::move(data_)); }

    T value_or(T fallback) const& { return ok() ? std::get<0>(data_) : std::move(fallback); }

    // Wraps the error (if any) in an outer context.
    Result&& context(std::string ctx) && {
        if (!ok()) std::get<1>(data_).with_context(std::move(ctx));
        return std::move(*this);
    }

private:
    std::variant<T, E> data_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(const E& error) : error_(error) {}
    Result(E&& error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    bool is_error() const { return error_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const {}
    void release_value() {}
    E& error() & { assert(!ok()); return *error_; }
    const E& error() const& { assert(!ok()); return *error_; }
    E release_error() { return std::move(*error_); }

    Result&& context(std::string ctx) && {
        if (error_) error_->with_context(std::move(ctx));
        return std::move(*this);
    }

private:
    std::optional<E> error_;
};

using VoidResult = Result<void>;

}  // namespace lumo::utils

namespace lumo {
using utils::Error;
using utils::ErrorKind;
using utils::Result;
using utils::VoidResult;
}  // namespace lumo

// Evaluates a Result expression; on error returns the error from the enclosing function (which must
// return a Result with the same error type), otherwise yields the value.
#define TRY(expr)                                          \
    ({                                                     \
        auto _lumo_try = (expr);                           \
        if (_lumo_try.is_error()) return _lumo_try.release_error(); \
        _lumo_try.release_value();                         \
    })

// TRY with an added context text on the error path.
#define TRY_CTX(expr, ...)                                                             \
    ({                                                                                 \
        auto _lumo_try = (expr);                                                       \
        if (_lumo_try.is_error())                                                      \
            return std::move(_lumo_try.release_error().with_context(fmt::format(__VA_ARGS__))); \
        _lumo_try.release_value();                                                     \
    })
