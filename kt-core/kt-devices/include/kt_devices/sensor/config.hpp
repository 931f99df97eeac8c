// The configuration records of the sensor members that speak to one vendor's device:
// the empty per-channel vendor record, the vendor configuration and the member's
// configuration, named by their parameters so that each member keeps its own texts.
//
//   VendorRecord<"OhausConfig">             JSON {}, debug "OhausConfig"
//   VendorConfig<"Ohaus", ChannelRecord>    {"type": "Ohaus", "config": {"protocol": 0, "data": [{}, ...]}}
//   Config<"Ohaus", ChannelRecord>          {"type": "Sim"} or {"type": "Ohaus", "config": <VendorConfig>}
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "common/device/config.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"

namespace kt_devices::sensor {

// A vendor's per-channel settings where it has none: JSON {}.
template <kit::CaseName Name>
struct VendorRecord {
  friend bool operator==(const VendorRecord&, const VendorRecord&) = default;
  static constexpr auto kit_record() { return kit::record(Name.view()); }
};

// The vendor configuration: one variant, the vendor's, with one record per channel.
template <kit::CaseName Vendor, class ChannelRecord>
struct VendorConfig : kit::Enum<kit::Case<Vendor, common::device::ConfigT<std::vector<ChannelRecord>>>> {
  using Data = common::device::ConfigT<std::vector<ChannelRecord>>;
  using Base = kit::Enum<kit::Case<Vendor, Data>>;
  using Base::Base;
  static constexpr std::string_view tagged_name = "Config";
  friend bool operator==(const VendorConfig& a, const VendorConfig& b) { return a.as_variant() == b.as_variant(); }
};

// A member's configuration: simulated (the default) or the vendor's device.
template <kit::CaseName Vendor, class ChannelRecord>
struct Config : kit::Enum<kit::Case<"Sim">, kit::Case<Vendor, VendorConfig<Vendor, ChannelRecord>>> {
  using Base = kit::Enum<kit::Case<"Sim">, kit::Case<Vendor, VendorConfig<Vendor, ChannelRecord>>>;
  using Base::Base;
  Config() : Base(kit::Case<"Sim">{}) {}
  static constexpr std::string_view tagged_name = "Config";

  // The vendor's device with `channels` default records.
  static Config vendor(std::size_t channels) {
    typename VendorConfig<Vendor, ChannelRecord>::Data data;
    data.data.resize(channels);
    return kit::Case<Vendor, VendorConfig<Vendor, ChannelRecord>>{
        VendorConfig<Vendor, ChannelRecord>(kit::Case<Vendor, decltype(data)>{std::move(data)})};
  }

  bool is_sim() const { return this->template is<kit::Case<"Sim">>(); }
  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace kt_devices::sensor

template <kit::CaseName Vendor, class ChannelRecord>
struct kit::Codec<kt_devices::sensor::VendorConfig<Vendor, ChannelRecord>>
    : common::device::TaggedCodec<kt_devices::sensor::VendorConfig<Vendor, ChannelRecord>> {};
template <kit::CaseName Vendor, class ChannelRecord>
struct kit::Codec<kt_devices::sensor::Config<Vendor, ChannelRecord>>
    : common::device::TaggedCodec<kt_devices::sensor::Config<Vendor, ChannelRecord>> {};
