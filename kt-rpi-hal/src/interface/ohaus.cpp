/*
 * Drives a balance that mostly talks by itself: received bytes pass through a line parser into a
 * timestamped reading, and status frames are built from that reading while it is fresh. Commands
 * to the balance are limited to tare and zero, sent without waiting for an answer. Renaming is
 * settled locally with a reply frame and sends nothing to the instrument.
 */
#include "rpi_hal/interface/device/uart/types/ohaus.hpp"

#include "kit/serde.hpp"
#include "kt_protocol/command/sensor.hpp"
#include "text_instrument.hpp"

namespace rpi_hal::interface::device::uart::types::ohaus {

namespace codes = kt_protocol::command::codes;
namespace balance = kt_protocol::command::balance;
using hal_drivers::balance::ohaus::OhausError;

MessagesResult Device::handle_command(UartDeviceObj& obj, kt_protocol::Data& frame, ParsedMarkers& markers) {
  const auto code = markers.markers.command;
  // An end of 0 means that no payload range was recorded; the ranges parse_buffer sets end at 12
  // or later.
  if (markers.markers.payload_marker.end == 0) return Messages{};
  if (code == codes::kTare || code == codes::kZero) {
    // An undecodable list sends nothing; only channel 0's entry counts, and it is a flag.
    auto list = decode_payload<balance::tare::Commands>(frame, markers);
    if (!list || list->empty() || !(*list)[0] || (*list)[0]->tare != 1) return Messages{};
    const char letter = code == codes::kTare ? 'T' : 'Z';
    Messages out;
    // The letter is followed by line feed and then carriage return, in that order. No reply is
    // awaited, so text that the balance sends next arrives as an unsolicited exchange and still
    // reaches update.
    out.push_back(UartTransmitMessage::fire_and_forget({static_cast<std::uint8_t>(letter), 0x0A, 0x0D}));
    return out;
  }
  if (code == codes::kSetConfig) return detail::rename(*this, obj, frame, markers);
  return Messages{};
}

std::expected<void, error::Error> Device::update(std::deque<UartTransmitMessage>& inbox) {
  return detail::update_text(inbox, parser_, reading_,
                             error::UartDeviceError{kit::Case<"Ohaus", OhausError>{OhausError::ParsingError}});
}

std::expected<kt_protocol::Data, kt_protocol::Error> Device::to_status_data(std::uint8_t device_id,
                                                                            std::uint64_t now_ms) {
  balance::status::Command entry;
  // With no fresh reading the entry goes out with value and unit as they were constructed, so an
  // old weight is not reported as current.
  if (const auto* r = reading_.fresh(now_ms)) {
    entry.value = r->weight;
    entry.unit = hal_drivers::balance::ohaus::mass_units_code(r->units);
  }
  return kt_protocol::command::encode_frame(balance::status::Commands{entry}, device_id, codes::kStatus);
}

std::expected<kt_protocol::Data, kt_protocol::Error> Device::to_set_config_data(const UartDeviceObj& obj) {
  return detail::name_frame(obj);
}

std::string Device::debug() const {
  std::string out = "Ohaus(Device { reading: FreshReading { reading: ";
  if (reading_.reading) out += "Some(Response { weight: " + kit::debug(reading_.reading->weight) + " })";
  else out += "None";
  out += " }, parser: Parser { rx_buffer: ";
  // Shows the text the parser still holds, which helps when a line has arrived only in part.
  kit::debug_string(out, parser_.buffer());
  out += " } })";
  return out;
}

}  // namespace rpi_hal::interface::device::uart::types::ohaus
