/*
 * Puts the lab user's device list behind the LabDevices interface. Each call fetches the list from
 * the shared application state and then adds, deletes or clears there, so the adapter keeps no
 * device data of its own.
 */
#include "kt_bg/comm/can/app_lab.hpp"

#include "kt_app_lib/state.hpp"
#include "kt_devices/create.hpp"

namespace kt_bg::comm::can {

namespace {

using common::user::UserId;

class AppLabDevices final : public LabDevices {
 public:
  explicit AppLabDevices(kt_app_lib::AppState state) : state_(std::move(state)) {}

  std::expected<std::uint8_t, common::error::Error> add_temp_device() override {
    return lab().add_temp_device(UserId::lab(), std::nullopt);
  }
  std::expected<void, common::error::Error> delete_device(std::uint8_t id) override {
    return kt_devices::delete_device(lab(), id);
  }
  void clear() override { lab().clear(); }

 private:
  kt_types::device::DeviceList lab() const { return state_->get_device_list(UserId::lab()); }
  // Holding the state here keeps it alive for as long as anyone holds the adapter.
  kt_app_lib::AppState state_;
};

}  // namespace

std::shared_ptr<LabDevices> app_lab_devices(std::shared_ptr<kt_app_lib::AppStateInner> state) {
  return std::make_shared<AppLabDevices>(std::move(state));
}

}  // namespace kt_bg::comm::can
