/*
 * Turns text received from a pressure instrument into status frames. update() feeds the inbox
 * through parser_ into reading_, and to_status_data() later encodes whatever reading_ still counts
 * as fresh. The one command acted on is a rename, which arrives as a set-config frame.
 */
#include "rpi_hal/interface/device/uart/types/zfgapres.hpp"

#include "kit/serde.hpp"
#include "kt_protocol/command/sensor.hpp"
#include "text_instrument.hpp"

namespace rpi_hal::interface::device::uart::types::zfgapres {

namespace codes = kt_protocol::command::codes;
namespace pressure = kt_protocol::command::pressure::transducer;
using hal_drivers::pressure::transducer::scilog::SciLogError;

inline constexpr std::uint8_t kPsi = 1;

MessagesResult Device::handle_command(UartDeviceObj& obj, kt_protocol::Data& frame, ParsedMarkers& markers) {
  // An end of 0 marks a frame without payload; the answer is an empty list, which the hub takes as
  // nothing to send.
  if (markers.markers.payload_marker.end == 0) return Messages{};
  // Tare is not something this instrument takes over the line.
  if (markers.markers.command == codes::kSetConfig) return detail::rename(*this, obj, frame, markers);
  return Messages{};
}

std::expected<void, error::Error> Device::update(std::deque<UartTransmitMessage>& inbox) {
  return detail::update_text(inbox, parser_, reading_,
                             error::UartDeviceError{kit::Case<"Zfgapres", SciLogError>{SciLogError::ParsingError}});
}

std::expected<kt_protocol::Data, kt_protocol::Error> Device::to_status_data(std::uint8_t device_id,
                                                                            std::uint64_t now_ms) {
  pressure::status::Commands list;
  const auto* r = reading_.fresh(now_ms);
  // Three entries go out even without a fresh reading, so an entry's position keeps meaning the
  // same channel; value and unit are then left as constructed.
  for (std::size_t i = 0; i < 3; ++i) {
    pressure::status::Command entry;
    if (r) {
      entry.value = r->pressures[i];
      entry.unit = kPsi;
    }
    list.commands.push_back(entry);
  }
  return kt_protocol::command::encode_frame(list, device_id, codes::kStatus);
}

std::expected<kt_protocol::Data, kt_protocol::Error> Device::to_set_config_data(const UartDeviceObj& obj) {
  return detail::name_frame(obj);
}

std::string Device::debug() const {
  std::string out = "Zfgapres(Device { reading: FreshReading { reading: ";
  // Tells whether a reading was stored, not whether it is still fresh.
  out += reading_.reading ? "Some(..)" : "None";
  out += " }, parser: Parser { rx_buffer: ";
  kit::debug_string(out, parser_.buffer());
  out += " } })";
  return out;
}

}  // namespace rpi_hal::interface::device::uart::types::zfgapres
