/*
 * Builds outgoing set_config commands by copying fields from the parsed actions. The three pump
 * overloads share one template, as their types differ but their field names agree; the generic
 * command is built from the name alone.
 */
#include "common/action/set_config.hpp"

namespace common::action {
namespace {

// Out appears only as the return type, so callers have to name it, while In is deduced. Both types
// need stat and config members that can be assigned across.
template <class Out, class In>
Out name_stat_config(const In& c) {
  Out out;
  out.name = c.base.name;
  out.stat = c.stat;
  out.config = c.config;
  return out;
}

}  // namespace

proto::types::pump::peristaltic::masterflex::set_config::Commands to_set_config(const MasterFlexSetConfig& c) {
  return name_stat_config<proto::types::pump::peristaltic::masterflex::set_config::Commands>(c);
}

proto::types::pump::peristaltic::kestrane::set_config::Commands to_set_config(const KestranePeristalticSetConfig& c) {
  return name_stat_config<proto::types::pump::peristaltic::kestrane::set_config::Commands>(c);
}

proto::types::pump::syringe::tricontinent::set_config::Commands to_set_config(const TriContinentSetConfig& c) {
  return name_stat_config<proto::types::pump::syringe::tricontinent::set_config::Commands>(c);
}

}  // namespace common::action

namespace common::action::types::common::set_config {

::kt_protocol::command::types::common::set_config::Commands to_commands(const ::common::action::GenericSetConfig& c) {
  return {c.base.name};
}

}  // namespace common::action::types::common::set_config
