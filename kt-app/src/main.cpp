#include "kit/env.hpp"
#include "kit/log.hpp"

int main() {
  kit::env::load_dotenv();
  kit::log::init_from_env();
  kit::log::info("app", "Starting controller...");
  return 0;
}
