// The process's descriptor limit, which bounds how many connections the servers can hold
// at once (every socket is one descriptor).
#pragma once

#include <cstdint>
#include <expected>

#include "common/io.hpp"

namespace common::system {

// The soft limit on open descriptors (RLIMIT_NOFILE) as it stands now; 1024 when it
// cannot be read.
std::uint64_t descriptor_limit();

// Raises the soft descriptor limit to the hard one (many systems start programs with a
// soft limit of 1024 and a far higher hard one). Returns the soft limit in force after
// the call. Call once at start, before the servers size their connection caps.
std::expected<std::uint64_t, io::Error> raise_descriptor_limit();

}  // namespace common::system
