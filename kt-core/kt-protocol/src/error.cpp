/*
 * Gives errors a readable form. Serializer errors map to fixed sentences, while protocol errors
 * are rendered through their generic debug form, so their text follows the variant names and
 * carried values.
 */
#include "kt_protocol/error.hpp"

#include "kit/serde.hpp"

namespace kt_protocol::postcard {

std::string_view to_string(Error e) {
  // There is no default label, so compilers can warn when a new enumerator has no text. The
  // returned views point at string literals and stay valid for the whole run.
  switch (e) {
    case Error::WontImplement: return "This is a feature that PostCard will never implement";
    case Error::NotYetImplemented: return "This is a feature that Postcard intends to support, but does not yet";
    case Error::SerializeBufferFull: return "The serialize buffer is full";
    case Error::SerializeSeqLengthUnknown: return "The length of a sequence must be known";
    case Error::DeserializeUnexpectedEnd: return "Hit the end of buffer, expected more data";
    case Error::DeserializeBadVarint:
      return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case Error::DeserializeBadBool: return "Found a bool that wasn't 0 or 1";
    case Error::DeserializeBadChar: return "Found an invalid unicode char";
    case Error::DeserializeBadUtf8: return "Tried to parse invalid utf-8";
    case Error::DeserializeBadOption: return "Found an Option discriminant that wasn't 0 or 1";
    case Error::DeserializeBadEnum: return "Found an enum discriminant that was > u32::max_value()";
    case Error::DeserializeBadEncoding: return "The original data was not well encoded";
    case Error::DeserializeBadCrc: return "Bad CRC while deserializing";
    case Error::SerdeSerCustom: return "Serde Serialization Error";
    case Error::SerdeDeCustom: return "Serde Deserialization Error";
    case Error::CollectStrError: return "Error while processing `collect_str` during serialization";
  }
  // Reached only when e holds a value that matches none of the cases, such as one cast from an
  // integer.
  return "Unknown serializer error";
}

}  // namespace kt_protocol::postcard

namespace kt_protocol::error {

std::string Error::to_string() const { return kit::debug(*this); }

}  // namespace kt_protocol::error
