/*
 * Lets a caller change the lab user's device list through the LabDevices interface. Each call
 * looks the list up in the shared application state under UserId::lab() and forwards to it, so no
 * reference to the list is kept between calls.
 */
#include "kt_bg/comm/lab.hpp"

#include "kt_app_lib/state.hpp"
#include "kt_devices/create.hpp"

namespace kt_bg::comm {
namespace {

using common::user::UserId;

class AppLabDevices final : public LabDevices {
 public:
  explicit AppLabDevices(std::shared_ptr<kt_app_lib::AppStateInner> state) : state_(std::move(state)) {}

  std::expected<std::uint8_t, common::error::Error> add_temp_device(std::optional<std::uint8_t> requested) override {
    return state_->get_device_list(UserId::lab()).add_temp_device(UserId::lab(), requested);
  }
  std::expected<void, common::error::Error> delete_device(std::uint8_t id) override {
    // A virtual device goes with its children.
    return kt_devices::delete_device(state_->get_device_list(UserId::lab()), id);
  }
  void clear() override { state_->get_device_list(UserId::lab()).clear(); }
  void estop() override { state_->get_device_list(UserId::lab()).estop(); }

 private:
  // Shared ownership keeps the application state alive for as long as this adapter exists.
  std::shared_ptr<kt_app_lib::AppStateInner> state_;
};

}  // namespace

std::shared_ptr<LabDevices> app_lab_devices(std::shared_ptr<kt_app_lib::AppStateInner> state) {
  return std::make_shared<AppLabDevices>(std::move(state));
}

}  // namespace kt_bg::comm
