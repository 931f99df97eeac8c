// The catalog entry of each model, made in the model's own source file: taking the
// address of a model's reader and creator compiles the whole model, and doing that for
// every model in one file made it the slowest of the build.
#pragma once

#include "kt_types/device/catalog.hpp"

namespace kt_devices::detail {

kt_types::device::ModelEntry virtual_device_entry();
kt_types::device::ModelEntry peristaltic_pump_entry();
kt_types::device::ModelEntry pinch_valve_entry();
kt_types::device::ModelEntry solenoid_valve_entry();
kt_types::device::ModelEntry test_device_entry();
kt_types::device::ModelEntry ph_probe_entry();
kt_types::device::ModelEntry balance_entry();
kt_types::device::ModelEntry pressure_transducer_entry();
kt_types::device::ModelEntry temperature_probe_entry();
kt_types::device::ModelEntry mass_flow_meter_entry();
kt_types::device::ModelEntry syringe_pump_entry();
kt_types::device::ModelEntry optical_density_probe_entry();

}  // namespace kt_devices::detail
