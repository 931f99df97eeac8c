// The device models' entry to the JSON device action: Action<T>, the action codes and
// the two reading steps (read_code / accept_code, then to_action<T>). The action model
// itself lives in common/action/.
#pragma once

#include "common/action/action.hpp"
