// Random (version 4) UUIDs: 122 bits from the CSPRNG, the version and variant bits set.
// Written in the lower-case hyphenated form, 8-4-4-4-12 hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kt_util::uuid {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A fresh random UUID; never fails (a failing generator aborts the process).
  static Uuid v4();
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string to_string() const;
  // The hyphenated form or the 32 digits without hyphens, either case; none otherwise.
  static std::optional<Uuid> parse(std::string_view text);

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept;
};

}  // namespace kt_util::uuid
