// Error values and Result<T>.
//
// An Error carries one readable sentence and, optionally, the error it was
// caused by. Each level of the program adds its own context on the way up
// ("Failed to load account" around "missing field `id`"), so that
//   - message() is the outermost text alone, and
//   - full() is the whole chain joined by ": ", the form shown to the user.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lw {

// The stable name of a sentence the user reads, with the values filled into
// it: a page that knows the name words the sentence in its own language.
struct ErrorCode {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    template <typename... Args>
    static Error format(fmt::format_string<Args...> text, Args&&... args) {
        return Error(fmt::format(text, std::forward<Args>(args)...));
    }

    // A sentence with a stable name: `text` is the English sentence with
    // its values named in braces ("It is sealed with {ciphers}"), filled
    // in from `values`; braces naming no value stay as they are.
    static Error coded(std::string name, std::string_view text,
                       std::vector<std::pair<std::string, std::string>> values = {}) {
        std::string filled;
        filled.reserve(text.size());
        size_t at = 0;
        while (at < text.size()) {
            size_t open = text.find('{', at);
            size_t close = open == std::string_view::npos ? open : text.find('}', open);
            if (close == std::string_view::npos) break;
            std::string_view key = text.substr(open + 1, close - open - 1);
            filled.append(text.substr(at, open - at));
            auto value = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == key; });
            filled.append(value == values.end() ? text.substr(open, close - open + 1) : std::string_view(value->second));
            at = close + 1;
        }
        filled.append(text.substr(std::min(at, text.size())));
        Error error(std::move(filled));
        error.code_ = std::make_shared<const ErrorCode>(ErrorCode{std::move(name), std::move(values)});
        return error;
    }

    // The outermost message, without its causes.
    const std::string& message() const { return message_; }

    // The stable name of this error's own sentence, or nullptr.
    const ErrorCode* code() const { return code_.get(); }

    // The error this one wraps, or nullptr.
    const Error* cause() const { return cause_.get(); }

    // "outer: inner: innermost".
    std::string full() const {
        std::string out = message_;
        for (const Error* e = cause(); e != nullptr; e = e->cause()) {
            out += ": ";
            out += e->message_;
        }
        return out;
    }

    // A new error whose own message is `context` and whose cause is this one.
    Error context(std::string context) const& {
        Error outer(std::move(context));
        outer.cause_ = std::make_shared<const Error>(*this);
        return outer;
    }
    Error context(std::string context) && {
        Error outer(std::move(context));
        outer.cause_ = std::make_shared<const Error>(std::move(*this));
        return outer;
    }

    friend bool operator==(const Error& a, const Error& b) { return a.full() == b.full(); }

private:
    std::string message_;
    std::shared_ptr<const ErrorCode> code_;
    std::shared_ptr<const Error> cause_;
};

// An exception that carries an Error, for code paths where a value cannot be
// returned (constructors, callbacks of libraries that expect exceptions).
class Failure : public std::exception {
public:
    explicit Failure(Error error) : error_(std::move(error)), text_(error_.full()) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const Error& error() const { return error_; }

private:
    Error error_;
    std::string text_;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return checked(); }
    const T& value() const& { return const_cast<Result*>(this)->checked(); }
    T&& value() && { return std::move(checked()); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(data_); }
    Error&& error() && { return std::get<1>(std::move(data_)); }

    T value_or(T fallback) const& { return ok() ? std::get<0>(data_) : std::move(fallback); }

    // Adds context to the error, if any.
    Result context(std::string text) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(std::move(text));
    }

private:
    T& checked() {
        if (!ok()) throw Failure(std::get<1>(data_));
        return std::get<0>(data_);
    }
    std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}  // NOLINT

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const {
        if (!ok()) throw Failure(*error_);
    }
    const Error& error() const& { return *error_; }
    Error&& error() && { return std::move(*error_); }

    Result context(std::string text) && {
        if (ok()) return {};
        return std::move(*error_).context(std::move(text));
    }

private:
    std::optional<Error> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace lw

// Early return of a failed Result from a function returning Result<...>.
#define LW_CONCAT_INNER(a, b) a##b
#define LW_CONCAT(a, b) LW_CONCAT_INNER(a, b)

#define LW_TRY_IMPL(tmp, var, expr)                       \
    auto tmp = (expr);                                    \
    if (!tmp.ok()) return std::move(tmp).error();         \
    var = std::move(tmp).value()

// LW_TRY(auto x, compute());  or  LW_TRY_VOID(step());
#define LW_TRY(var, expr) LW_TRY_IMPL(LW_CONCAT(lw_try_, __LINE__), var, expr)
#define LW_TRY_VOID(expr)                                                          \
    do {                                                                           \
        auto lw_try_void_ = (expr);                                                \
        if (!lw_try_void_.ok()) return std::move(lw_try_void_).error();            \
    } while (0)

// The same inside coroutines returning awaitable<Result<...>>.
#define LW_CO_TRY_IMPL(tmp, var, expr)                    \
    auto tmp = (expr);                                    \
    if (!tmp.ok()) co_return std::move(tmp).error();      \
    var = std::move(tmp).value()
#define LW_CO_TRY(var, expr) LW_CO_TRY_IMPL(LW_CONCAT(lw_co_try_, __LINE__), var, expr)
#define LW_CO_TRY_VOID(expr)                                                       \
    do {                                                                           \
        auto lw_co_try_void_ = (expr);                                             \
        if (!lw_co_try_void_.ok()) co_return std::move(lw_co_try_void_).error();   \
    } while (0)
