// The browser's drawing of a user's lab (its sandbox): the shapes of devices,
// containers and connections, and the sandbox update request. The server validates,
// stores, copies and re-keys these records; it never interprets their values.
//
// Floats keep 32-bit precision in two written forms: the JSON text and web::write()
// give the shortest text that reads back as the same f32 (0.1 stays "0.1"), while
// to_saved_model_value() widens every float to f64 as a saved model stores it (0.1f
// becomes 0.10000000149011612).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kit/value.hpp"
#include "kt_app_lib/web/codec.hpp"

namespace kt_app_lib::web::sandbox {

struct Point {
  float x = 0;
  float y = 0;
  friend bool operator==(const Point&, const Point&) = default;
  static constexpr auto kit_record() {
    return kit::record("Point", kit::field("x", &Point::x), kit::field("y", &Point::y));
  }
};

// One drawn shape. Three keys are camelCase, as the browser sends them.
struct NodeData {
  Point centroid;
  std::optional<bool> controls_visible;
  // Any JSON value, kept unchanged as its text (a drawing may hold large arrays the
  // server never looks into); the key is required.
  kit::JsonText display;
  bool drag_enabled = false;
  std::optional<Point> drag_start;
  float rotation = 0;
  bool selected = false;
  float x = 0;
  float y = 0;

  friend bool operator==(const NodeData&, const NodeData&) = default;
  static constexpr auto kit_record() {
    using N = NodeData;
    return kit::record("NodeData", kit::field("centroid", &N::centroid),
                       kit::field("controlsVisible", &N::controls_visible), kit::field("display", &N::display),
                       kit::field("dragEnabled", &N::drag_enabled), kit::field("dragStart", &N::drag_start),
                       kit::field("rotation", &N::rotation), kit::field("selected", &N::selected),
                       kit::field("x", &N::x), kit::field("y", &N::y));
  }
};

struct DeviceSandboxData {
  std::map<std::uint32_t, NodeData> nodes;
  friend bool operator==(const DeviceSandboxData&, const DeviceSandboxData&) = default;
  static constexpr auto kit_record() {
    return kit::record("DeviceSandboxData", kit::field("nodes", &DeviceSandboxData::nodes));
  }
};

struct ConnectingPoint {
  float x = 0;
  float y = 0;
  std::optional<std::uint32_t> node;
  friend bool operator==(const ConnectingPoint&, const ConnectingPoint&) = default;
  static constexpr auto kit_record() {
    return kit::record("ConnectingPoint", kit::field("x", &ConnectingPoint::x), kit::field("y", &ConnectingPoint::y),
                       kit::field("node", &ConnectingPoint::node));
  }
};

struct ConnectionData {
  std::optional<std::vector<ConnectingPoint>> connecting_points;
  std::optional<std::string> port_0_class;
  std::optional<std::string> port_0_parent_key;
  std::optional<std::string> port_1_class;
  std::optional<std::string> port_1_parent_key;
  friend bool operator==(const ConnectionData&, const ConnectionData&) = default;
  static constexpr auto kit_record() {
    using C = ConnectionData;
    return kit::record("ConnectionData", kit::field("connecting_points", &C::connecting_points),
                       kit::field("port_0_class", &C::port_0_class),
                       kit::field("port_0_parent_key", &C::port_0_parent_key),
                       kit::field("port_1_class", &C::port_1_class),
                       kit::field("port_1_parent_key", &C::port_1_parent_key));
  }
};

struct SandboxData {
  std::optional<std::map<std::uint32_t, ConnectionData>> connections;
  std::optional<std::map<std::uint32_t, NodeData>> containers;
  std::optional<std::map<std::uint8_t, DeviceSandboxData>> devices;  // by device id

  // Re-keys the drawn devices through `mapping` (old id -> new id). Devices without an
  // entry are dropped; two old ids mapped to one new id keep the later one; `devices`
  // is present (possibly empty) afterwards. Connections and containers stay.
  void swap_device_id(const std::map<std::uint8_t, std::uint8_t>& mapping);

  friend bool operator==(const SandboxData&, const SandboxData&) = default;
  static constexpr auto kit_record() {
    return kit::record("SandboxData", kit::field("connections", &SandboxData::connections),
                       kit::field("containers", &SandboxData::containers),
                       kit::field("devices", &SandboxData::devices));
  }
};

// The drawing as a saved setup or recipe keeps it: the record's JSON value with every
// float widened to 64 bits (a value that is not finite is null, as in every form).
kit::Value to_saved_model_value(const SandboxData& data);

// The body of the sandbox update. `session_timestamp` is read (an integer in the i64
// range; a fraction is refused) and not used.
struct UpdateUserSandboxRequestPayload {
  std::optional<SandboxData> sandbox_data;  // absent or null: the drawing stays as it is
  std::optional<std::int64_t> session_timestamp;

  friend bool operator==(const UpdateUserSandboxRequestPayload&, const UpdateUserSandboxRequestPayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("UpdateUserSandboxRequestPayload",
                       kit::field("sandbox_data", &UpdateUserSandboxRequestPayload::sandbox_data),
                       kit::field("session_timestamp", &UpdateUserSandboxRequestPayload::session_timestamp));
  }
};

// The reply data of the sandbox update; the route always sends 0.
struct UpdateUserSandboxResponsePayload {
  std::int64_t session_timestamp = 0;

  friend bool operator==(const UpdateUserSandboxResponsePayload&, const UpdateUserSandboxResponsePayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("UpdateUserSandboxResponsePayload",
                       kit::field("session_timestamp", &UpdateUserSandboxResponsePayload::session_timestamp));
  }
};

}  // namespace kt_app_lib::web::sandbox
