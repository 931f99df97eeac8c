/*
 * Implements the changes to parameter lists that go beyond the shared handle's own operations.
 * Both list methods look up and change entries under one write guard, while append takes no lock
 * and works on the map it is given.
 */
#include "kt_param/params.hpp"

#include <utility>

namespace kt_param {

Param Param::make(std::optional<std::string> name, std::optional<kit::Value> value, std::optional<std::string> dtype) {
  return Param{name ? std::move(*name) : std::string(), dtype ? std::move(*dtype) : std::string(),
               value ? std::move(*value) : kit::Value(), std::nullopt};
}

void append(StoredParams& stored, const Param& param, std::int64_t now_ms) {
  stored[param.name].insert_or_assign(param.timestamp.value_or(now_ms), param.value);
}

void ParamsList::create_or_update_user_params(const std::vector<Param>& params) const {
  auto guard = write();
  for (const auto& p : params) {
    auto it = guard->find(p.name);
    if (it != guard->end()) it->second.value = p.value;
    else guard->emplace(p.name, Param::make(p.name, p.value, p.dtype));
  }
}

void StoredParamsList::clear_by_key(const std::string& name) const {
  // Locals are destroyed in reverse order, so this must stay declared before the guard for the
  // series to outlive the lock.
  std::optional<Series> old;  // dropped after the lock is released
  auto guard = write();
  auto it = guard->find(name);
  if (it == guard->end()) return;
  old.emplace(std::move(it->second));
  guard->erase(it);
}

}  // namespace kt_param
