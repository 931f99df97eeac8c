/*
 * Applies a partial settings change to a settings record, reads system request bodies from JSON,
 * and fills the reply about aged log events. A setting absent from the request is left untouched
 * in the record.
 */
#include "kt_app_lib/web/system.hpp"

#include "codec_impl.hpp"

namespace kt_app_lib::web::system {

void SetAppSettingsRequestPayload::update_app_settings_model(kt_entity::app_settings::ActiveModel& am) const {
  using M = kt_entity::app_settings::Model;
  const auto& s = app_settings;
  auto text = [&](std::optional<std::string> M::*member) {
    const auto& v = s.*member;
    if (!v) return;
    // An empty text clears the setting by storing null, whereas an absent one returned above
    // without a change.
    am.set(member, v->empty() ? std::optional<std::string>() : v);
  };
  // These members have no empty form, so a request can replace their value but not clear it.
  auto keep = [&](auto member) {
    if (s.*member) am.set(member, s.*member);
  };
  text(&M::registration_code);
  keep(&M::cycle_registration_code);
  keep(&M::password_expiration_days);
  keep(&M::allowed_failed_login_attempts);
  keep(&M::failed_login_lockout_min);
  keep(&M::log_file_purge_days);
  text(&M::time_sync_address);
}

std::expected<SetAppSettingsRequestPayload, kit::Error> read_set_app_settings(std::string_view body) {
  return read_json<SetAppSettingsRequestPayload>(body);
}

std::expected<ConnectToWifiNetworkRequestPayload, kit::Error> read_connect_to_wifi_network(std::string_view body) {
  return read_json<ConnectToWifiNetworkRequestPayload>(body);
}

AgedSystemLogEventResponsePayload AgedSystemLogEventResponsePayload::make(std::vector<std::int32_t> ids,
                                                                          std::uint32_t older_than,
                                                                          std::string download_url) {
  AgedSystemLogEventResponsePayload p;
  // The count must be taken before ids is moved into the payload below.
  p.count = ids.size();
  p.older_than = older_than;
  // Both words are four characters long, the singular padded with a space; 0 takes the plural.
  p.word = older_than == 1 ? "day " : "days";
  p.download_url = std::move(download_url);
  p.ids = std::move(ids);
  return p;
}

}  // namespace kt_app_lib::web::system

KT_WEB_WRITER(kt_app_lib::web::system::GetSystemSettingsResponsePayload);
KT_WEB_WRITER(kt_app_lib::web::system::AgedSystemLogEventResponsePayload);
KT_WEB_WRITER(kt_app_lib::web::system::GetAvailableWifiNetworksResponsePayload);
KT_WEB_WRITER(kt_app_lib::web::system::GetPythonPackagesResponsePayload);
