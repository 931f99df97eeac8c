#include "kt_events/events.hpp"

#include <utility>

namespace kt_events::events {

GlobalChannels::GlobalChannels(std::size_t capacity)
    : GlobalChannels(broadcast::channel<GlobalEvent>(capacity)) {}

GlobalChannels::GlobalChannels(std::pair<Sender, Receiver> ends)
    : tx(std::move(ends.first)), rx(std::move(ends.second)) {}

GlobalChannels::GlobalChannels(const GlobalChannels& other)
    : tx(other.tx), rx(other.tx.subscribe()) {}

GlobalChannels& GlobalChannels::operator=(const GlobalChannels& other) {
  if (this != &other) {
    GlobalChannels copy(other);
    *this = std::move(copy);
  }
  return *this;
}

GlobalChannels GlobalChannels::subscribe(const Sender& tx) { return GlobalChannels({tx, tx.subscribe()}); }

std::expected<std::size_t, SendError> GlobalChannels::send(GlobalEvent event) const {
  return tx.send(std::move(event));
}

}  // namespace kt_events::events
