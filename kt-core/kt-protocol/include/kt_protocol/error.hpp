// Errors of the device protocol: the compact serializer's error kinds and the
// protocol error that every frame and payload operation returns.
//
// Both are plain values (copyable, no references into the failed data) so that
// transports can log them and the device layer can carry them upward unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/enum.hpp"

namespace kt_protocol::postcard {

// Error kinds of the compact binary serializer. The numbering is part of the
// interface: other components and logs refer to the kinds by these codes
// (unexpected end 4, bad option 9, bad encoding 11).
enum class Error : std::uint8_t {
  WontImplement = 0,
  NotYetImplemented = 1,
  SerializeBufferFull = 2,
  SerializeSeqLengthUnknown = 3,
  DeserializeUnexpectedEnd = 4,
  DeserializeBadVarint = 5,
  DeserializeBadBool = 6,
  DeserializeBadChar = 7,
  DeserializeBadUtf8 = 8,
  DeserializeBadOption = 9,
  DeserializeBadEnum = 10,
  DeserializeBadEncoding = 11,
  DeserializeBadCrc = 12,
  SerdeSerCustom = 13,
  SerdeDeCustom = 14,
  CollectStrError = 15,
};

// The display text of a kind, e.g. "The serialize buffer is full".
std::string_view to_string(Error e);

}  // namespace kt_protocol::postcard

namespace kt_protocol::error {

// Why a frame failed to decode. One byte on its own; the values are fixed.
enum class ParsingError : std::uint8_t {
  MissingId = 1,
  MissingCommand = 2,
  MissingMessageId = 3,
  MissingAll = 4,
  MissingEndMarker = 5,
  BadChecksum = 6,
};

// The protocol error. Variant order is fixed (other components match on it).
// The codec raises BufferFull, FromSliceError, Parsing and OutOfBounds, payload
// codecs raise PayloadCodec; InvalidCommand, PushError and UnknownCommand belong
// to receivers and fixed-capacity buffers.
struct Error : kit::Enum<kit::Case<"BufferFull">,                        //
                         kit::Case<"FromSliceError">,                    //
                         kit::Case<"InvalidCommand", std::uint8_t>,      //
                         kit::Case<"Parsing", ParsingError>,             //
                         kit::Case<"PayloadCodec", postcard::Error>,     //
                         kit::Case<"PushError">,                         //
                         kit::Case<"UnknownCommand">,                    //
                         kit::Case<"OutOfBounds">> {
  using Enum::Enum;

  // The error has no text form of its own: this is its debug form, e.g.
  // "Parsing(BadChecksum)" or "PayloadCodec(DeserializeBadOption)".
  std::string to_string() const;

  static Error buffer_full() { return kit::Case<"BufferFull">{}; }
  static Error from_slice_error() { return kit::Case<"FromSliceError">{}; }
  static Error invalid_command(std::uint8_t b) { return kit::Case<"InvalidCommand", std::uint8_t>{b}; }
  static Error parsing(ParsingError e) { return kit::Case<"Parsing", ParsingError>{e}; }
  static Error payload_codec(postcard::Error e) { return kit::Case<"PayloadCodec", postcard::Error>{e}; }
  static Error push_error() { return kit::Case<"PushError">{}; }
  static Error unknown_command() { return kit::Case<"UnknownCommand">{}; }
  static Error out_of_bounds() { return kit::Case<"OutOfBounds">{}; }

  friend bool operator==(const Error& a, const Error& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace kt_protocol::error

namespace kt_protocol {
using error::Error;
using error::ParsingError;
}  // namespace kt_protocol

template <>
struct kit::EnumTraits<kt_protocol::postcard::Error> {
  using E = kt_protocol::postcard::Error;
  static constexpr std::string_view name = "Error";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 16> entries{{
      {E::WontImplement, "WontImplement"},
      {E::NotYetImplemented, "NotYetImplemented"},
      {E::SerializeBufferFull, "SerializeBufferFull"},
      {E::SerializeSeqLengthUnknown, "SerializeSeqLengthUnknown"},
      {E::DeserializeUnexpectedEnd, "DeserializeUnexpectedEnd"},
      {E::DeserializeBadVarint, "DeserializeBadVarint"},
      {E::DeserializeBadBool, "DeserializeBadBool"},
      {E::DeserializeBadChar, "DeserializeBadChar"},
      {E::DeserializeBadUtf8, "DeserializeBadUtf8"},
      {E::DeserializeBadOption, "DeserializeBadOption"},
      {E::DeserializeBadEnum, "DeserializeBadEnum"},
      {E::DeserializeBadEncoding, "DeserializeBadEncoding"},
      {E::DeserializeBadCrc, "DeserializeBadCrc"},
      {E::SerdeSerCustom, "SerdeSerCustom"},
      {E::SerdeDeCustom, "SerdeDeCustom"},
      {E::CollectStrError, "CollectStrError"},
  }};
};

template <>
struct kit::EnumTraits<kt_protocol::error::ParsingError> {
  using E = kt_protocol::error::ParsingError;
  static constexpr std::string_view name = "ParsingError";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 6> entries{{
      {E::MissingId, "MissingId"},
      {E::MissingCommand, "MissingCommand"},
      {E::MissingMessageId, "MissingMessageId"},
      {E::MissingAll, "MissingAll"},
      {E::MissingEndMarker, "MissingEndMarker"},
      {E::BadChecksum, "BadChecksum"},
  }};
};
