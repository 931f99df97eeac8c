/*
 * Reads device and container ids from text keys, walks the records of a stored setup and guesses
 * which stored device stands for which device of the lab. For the guess, section_records lists the
 * records, read_device_id parses their keys and extract_data picks out name and type, which are
 * then compared with the lab's devices. Apart from that, swap_mode applies an id mapping to the
 * session's sandbox data and to the connections.
 */
#include "kt_app_lib/state/utils.hpp"

#include <charconv>
#include <limits>

#include "common/device/kinds.hpp"
#include "kt_entity/activatable.hpp"

namespace kt_app_lib::state::utils {

namespace {

// Accepts a key only if its whole text is a number that fits T. For std::uint8_t, "+7" gives 7,
// while "256" overflows, "7a" leaves a rest and "-1" has a sign that from_chars refuses for
// unsigned types, so these give none.
template <class T>
std::optional<T> read_key(std::string_view key) {
  if (key.size() > 1 && key.front() == '+') key.remove_prefix(1);
  T n = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
  if (ec != std::errc() || end != key.data() + key.size() || key.empty()) return std::nullopt;
  return n;
}

std::optional<std::string> string_member(const kit::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto* v = object.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// One stored device of the model, as the link guess sees it.
struct Candidate {
  std::optional<std::uint8_t> id;
  ExtractedData data;
};

}  // namespace

std::optional<std::uint8_t> read_device_id(std::string_view key) { return read_key<std::uint8_t>(key); }
std::optional<std::uint32_t> read_container_id(std::string_view key) { return read_key<std::uint32_t>(key); }

ExtractedData extract_data(const kit::Value& record) {
  ExtractedData out;
  if (!record.is_object()) return out;
  // A name on the record settles the matter even when it is not a string: the result is then none
  // and base is not tried. For type the order is reversed, base first.
  if (record.find("name") != nullptr) out.name = string_member(record, "name");
  else if (const auto* base = record.find("base")) out.name = string_member(*base, "name");
  if (const auto* base = record.find("base")) out.type = string_member(*base, "type");
  else out.type = string_member(record, "type");
  if (const auto* live = record.find("live"); live != nullptr && live->is_array())
    out.channels = static_cast<std::uint32_t>(
        std::min<std::size_t>(live->as_array().size(), std::numeric_limits<std::uint32_t>::max()));
  return out;
}

std::vector<std::pair<std::string, const kit::Value*>> section_records(const kit::Value& section,
                                                                       std::string_view wrapper) {
  if (!section.is_object()) return {};
  std::map<std::string, const kit::Value*> entries;  // text order; the last repeat wins
  // The entries point into section, which must outlive the result. Text order puts "10" before
  // "2".
  for (const auto& [key, entry] : section.as_object()) entries.insert_or_assign(key, &entry);
  std::vector<std::pair<std::string, const kit::Value*>> out;
  out.reserve(entries.size());
  for (auto& [key, entry] : entries) {
    if (!entry->is_object()) continue;
    const auto* inner = entry->find(wrapper);
    out.emplace_back(key, inner != nullptr && inner->is_object() ? inner : entry);
  }
  return out;
}

web::setup::DeviceLinks guess_device_links(const UserAppState& lab, const kt_entity::ActivatableModel& model) {
  web::setup::DeviceLinks links;
  // Has to stay alive while the records are read, since section_records returns pointers into it.
  const auto stored = model.setup();
  if (!stored || !stored->is_object()) return links;
  const auto* devices = stored->find("devices");
  if (devices == nullptr || !devices->is_object()) return links;

  std::vector<Candidate> candidates;
  for (const auto& [key, record] : section_records(*devices, "device"))
    candidates.push_back({read_device_id(key), extract_data(*record)});

  // The lab's devices, read once, each under its own lock in turn.
  std::vector<web::setup::LinkInfo> lab_devices;
  lab.setup().devices().for_each([&](std::uint8_t id, const kt_types::device::Device& d) {
    lab_devices.push_back({id, d.base().name.str(), std::string(common::device::kinds::as_str(d.kind()))});
  });

  const auto link = [&](const Candidate& c, const web::setup::LinkInfo& lab_device) {
    links.links.push_back({lab_device, {*c.id, *c.data.name, *c.data.type}});
  };
  // One pass: candidates from last to first; those without a match go on, in the order
  // met, to the next pass.
  const auto pass = [&](const std::vector<Candidate>& in, auto&& fits) {
    // Each pass turns the order round: if 1, 2 and 3 all stay unmatched, the first pass tries 3,
    // 2, 1 and the second 1, 2, 3. A matched lab device stays in lab_devices, so several
    // candidates can be linked to it.
    std::vector<Candidate> unmatched;
    for (auto it = in.rbegin(); it != in.rend(); ++it) {
      const auto match = std::find_if(lab_devices.begin(), lab_devices.end(),
                                      [&](const web::setup::LinkInfo& d) { return fits(*it, d); });
      if (match != lab_devices.end()) link(*it, *match);
      else unmatched.push_back(*it);
    }
    return unmatched;
  };

  // link and the comparisons below dereference id, name and type without a check, so incomplete
  // candidates must go before the first pass.
  std::erase_if(candidates, [](const Candidate& c) { return !c.id || !c.data.name || !c.data.type; });
  // The passes run from strict to loose: name and type, then name alone, then type alone. What the
  // last one leaves over gets no link.
  auto by_name = pass(candidates, [](const Candidate& c, const web::setup::LinkInfo& d) {
    return d.name == *c.data.name && d.type == *c.data.type;
  });
  auto by_kind = pass(by_name, [](const Candidate& c, const web::setup::LinkInfo& d) { return d.name == *c.data.name; });
  pass(by_kind, [](const Candidate& c, const web::setup::LinkInfo& d) { return d.type == *c.data.type; });
  return links;
}

void swap_mode(const UserAppState& state, const std::map<std::uint8_t, std::uint8_t>& mapping) {
  // Lives until the function returns, so the connections are swapped while write access to the
  // session is still held.
  auto session = state.session().write();
  if (session->sandbox_data) session->sandbox_data->swap_device_id(mapping);
  state.setup().connections().swap_device_id(mapping);
}

}  // namespace kt_app_lib::state::utils
