#include "kt_ws/server.hpp"

namespace kt_ws::server {

void Server::run(kt_app_lib::AppState, kt_app_lib::server::ServerShutdownHandle) {}

}  // namespace kt_ws::server
