#include "kt_app_lib/server/server.hpp"

namespace kt_app_lib::server::server {

void Server::run(AppState, ServerShutdownHandle) {}

}  // namespace kt_app_lib::server::server
