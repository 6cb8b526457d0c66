/*
 * Holds either a value or an error, so a function can return its failure instead of throwing it.
 * Failures travel in an unexpected wrapper, which lets the constructors tell an error from a value
 * even when both have the same type. The general template keeps the two in a variant, index 0 for
 * the value and 1 for the error; the void specialization keeps just an optional error, where empty
 * means success. Callers test has_value() or the bool conversion first, because * and error() do
 * not check, while value() throws when there is an error.
 */
#pragma once
// clang 14 cannot use libstdc++ 12's <expected> (it needs newer concepts
// support), so the fuzz build, which must use clang for libFuzzer, gets this
// small stand-in with the part of the interface the program uses. Forced in
// with -include; with a standard library that has std::expected it is inert.
#include <expected>

#if !defined(__cpp_lib_expected)
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
public:
    // The constraint keeps this forwarding constructor from capturing a non-const unexpected,
    // which would otherwise match it better than the copy constructor.
    template <class G = E>
        requires(!is_same_v<remove_cvref_t<G>, unexpected>)
    constexpr explicit unexpected(G&& e) : error_(std::forward<G>(e)) {}
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};

// E cannot be deduced from the constructor, whose parameter is G. Taking E by value decays arrays:
// unexpected("x") becomes unexpected<const char*>, which still converts to an expected with a
// std::string error.
template <class E>
unexpected(E) -> unexpected<E>;

// Not a template, so one catch clause can handle the exception whatever the error type is.
class bad_expected_access_base : public exception {
public:
    const char* what() const noexcept override { return "bad expected access"; }
};

template <class E>
class bad_expected_access : public bad_expected_access_base {
public:
    explicit bad_expected_access(E e) : error_(std::move(e)) {}
    const E& error() const& noexcept { return error_; }

private:
    E error_;
};

template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;

    constexpr expected() : v_(in_place_index<0>) {}
    // Excluding expected itself leaves copies and moves to the implicit constructors.
    template <class U = T>
        requires(!is_same_v<remove_cvref_t<U>, expected> && is_constructible_v<T, U> &&
                 !is_same_v<remove_cvref_t<U>, in_place_t>)
    constexpr expected(U&& value) : v_(in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
    // Converts between value types, for example from string to optional<string>. The active side
    // is known only at run time, so a whole variant is built for either case and then moved in.
    template <class U, class G>
        requires(!is_same_v<U, T> && is_constructible_v<T, const U&>)
    constexpr expected(const expected<U, G>& other)
        : v_(other ? variant<T, E>(in_place_index<0>, *other) : variant<T, E>(in_place_index<1>, other.error())) {}
    template <class... Args>
    constexpr explicit expected(in_place_t, Args&&... args) : v_(in_place_index<0>, std::forward<Args>(args)...) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // get_if gives null while an error is held, so dereferencing without a prior test is undefined
    // behaviour.
    constexpr T& operator*() & { return *get_if<0>(&v_); }
    constexpr const T& operator*() const& { return *get_if<0>(&v_); }
    constexpr T&& operator*() && { return std::move(*get_if<0>(&v_)); }
    constexpr T* operator->() { return get_if<0>(&v_); }
    constexpr const T* operator->() const { return get_if<0>(&v_); }

    constexpr T& value() & { return check(), *get_if<0>(&v_); }
    constexpr const T& value() const& { return check(), *get_if<0>(&v_); }
    constexpr T&& value() && { return check(), std::move(*get_if<0>(&v_)); }
    // The value is copied out, even from a temporary, as there is no rvalue overload.
    template <class U>
    constexpr T value_or(U&& other) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(other));
    }

    constexpr E& error() & { return *get_if<1>(&v_); }
    constexpr const E& error() const& { return *get_if<1>(&v_); }
    constexpr E&& error() && { return std::move(*get_if<1>(&v_)); }

private:
    // Runs before the dereference in value(), and throws with a copy of the error, leaving this
    // object unchanged.
    void check() const {
        if (!has_value()) throw bad_expected_access<E>(*get_if<1>(&v_));
    }
    variant<T, E> v_;
};

template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // Leaves error_ empty, which is the success state.
    constexpr expected() = default;
    template <class G>
    constexpr expected(const unexpected<G>& u) : error_(in_place, u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : error_(in_place, std::move(u).error()) {}

    constexpr bool has_value() const noexcept { return !error_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void operator*() const noexcept {}
    constexpr void value() const {
        if (error_) throw bad_expected_access<E>(*error_);
    }
    constexpr E& error() & { return *error_; }
    constexpr const E& error() const& { return *error_; }
    constexpr E&& error() && { return std::move(*error_); }

private:
    optional<E> error_;
};

}  // namespace std
#endif
