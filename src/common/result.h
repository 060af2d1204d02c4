// A value or an error, with the member names of std::expected so that a later switch is
// mechanical.
#pragma once

#include <utility>
#include <variant>

namespace tavrik {

// Wraps an error so that Result's two constructors differ in type even when T and E are the same.
template <class E> struct Unexpected { E error; };

template <class E> Unexpected<E> unexpected(E e) {
    return Unexpected<E>{std::move(e)};
}

// Holds exactly one of the two: index 0 is the value, index 1 the error. Everything selects by
// index, so T and E may be one type.
template <class T, class E> class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Unexpected<E> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Test has_value() first: on an error, std::get throws std::bad_variant_access, as error()
    // does on a value.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }

  private:
    std::variant<T, E> v_;
};

} // namespace tavrik
