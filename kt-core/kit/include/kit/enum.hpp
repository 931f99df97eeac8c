// Enumerations, declared once.
//
// Unit enumerations (plain `enum class`) describe their text names and wire numbers
// with a specialisation of kit::EnumTraits:
//
//   enum class Mode : std::uint8_t { Lab, Sim };
//   template <> struct kit::EnumTraits<Mode> {
//     static constexpr std::string_view name = "Mode";
//     static constexpr EnumForm form = EnumForm::Name;       // or EnumForm::Integer
//     static constexpr std::array<EnumEntry<Mode>, 2> entries{{{Mode::Lab, "lab"}, {Mode::Sim, "sim"}}};
//   };
//
// Enumerations with payloads (error enums and tagged unions) are kit::Enum over named
// cases; their debug text is the Rust form "Name" or "Name(payload)":
//
//   struct Error : kit::Enum<kit::Case<"AdditionError">, kit::Case<"InvalidIndex", std::size_t>> {
//     using Enum::Enum;
//     std::string to_string() const;   // the display text
//   };
//   Error e = kit::Case<"InvalidIndex", std::size_t>{3};
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kit {

// ---- unit enumerations -------------------------------------------------------

enum class EnumForm : std::uint8_t {
  Name,     // written and read as its text name
  Integer,  // written and read as its integer value (serde_repr style)
};

template <class E>
struct EnumEntry {
  E value;
  std::string_view name;
};

template <class E>
struct EnumTraits;  // specialise per enumeration

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires {
  EnumTraits<E>::entries;
  EnumTraits<E>::name;
  EnumTraits<E>::form;
};

template <DescribedEnum E>
constexpr std::string_view enum_name(E e) {
  for (const auto& entry : EnumTraits<E>::entries)
    if (entry.value == e) return entry.name;
  return {};
}

template <DescribedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view text) {
  for (const auto& entry : EnumTraits<E>::entries)
    if (entry.name == text) return entry.value;
  return std::nullopt;
}

template <DescribedEnum E>
constexpr std::optional<E> enum_from_integer(std::int64_t n) {
  for (const auto& entry : EnumTraits<E>::entries)
    if (static_cast<std::int64_t>(entry.value) == n) return entry.value;
  return std::nullopt;
}

// ---- enumerations with payloads ----------------------------------------------

template <std::size_t N>
struct CaseName {
  char text[N]{};
  constexpr CaseName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

struct Unit {
  friend constexpr bool operator==(Unit, Unit) { return true; }
};

// One named case of a kit::Enum; `value` is its payload (kit::Unit for none).
template <CaseName Name, class T = Unit>
struct Case {
  static constexpr std::string_view name = Name.view();
  static constexpr bool has_payload = !std::is_same_v<T, Unit>;
  using value_type = T;
  T value{};
  friend bool operator==(const Case&, const Case&) = default;
};

template <class C>
struct is_case : std::false_type {};
template <CaseName N, class T>
struct is_case<Case<N, T>> : std::true_type {};

namespace detail {
template <class T, class... Cs>
constexpr std::size_t count_payload() {
  return ((std::is_same_v<std::remove_cvref_t<T>, typename Cs::value_type> ? 1 : 0) + ... + 0);
}
template <class T, class C, class... Rest>
struct case_for_payload {
  using type = std::conditional_t<std::is_same_v<std::remove_cvref_t<T>, typename C::value_type>, C,
                                  typename case_for_payload<T, Rest...>::type>;
};
template <class T, class C>
struct case_for_payload<T, C> {
  using type = C;
};
}  // namespace detail

template <class... Cs>
class Enum : public std::variant<Cs...> {
  static_assert((is_case<Cs>::value && ...), "kit::Enum takes kit::Case alternatives");

 public:
  using variant_type = std::variant<Cs...>;
  using variant_type::variant;
  using variant_type::operator=;

  // Conversion upward: a payload type that belongs to exactly one case builds that case,
  // so `return device_error;` works inside a function returning the umbrella error.
  template <class T>
    requires(!is_case<std::remove_cvref_t<T>>::value &&
             !std::is_same_v<std::remove_cvref_t<T>, Unit> &&
             detail::count_payload<T, Cs...>() == 1)
  Enum(T&& payload)
      : variant_type(typename detail::case_for_payload<T, Cs...>::type{std::forward<T>(payload)}) {}

  const variant_type& as_variant() const { return *this; }
  variant_type& as_variant() { return *this; }

  std::string_view name() const {
    return std::visit([](const auto& c) { return std::remove_cvref_t<decltype(c)>::name; },
                      as_variant());
  }

  template <class C>
  bool is() const {
    return std::holds_alternative<C>(as_variant());
  }
  template <class C>
  const C* get_if() const {
    return std::get_if<C>(&as_variant());
  }
};

template <class T>
concept KitEnum = requires(const T& t) {
  { t.as_variant() };
  { t.name() } -> std::convertible_to<std::string_view>;
};

}  // namespace kit
