// The SHA-256 of resource bytes (internal to dovrik_skill.loader.local).
#pragma once

#include "dovrik_skill/loader/local_internal.h"

namespace dovrik_skill::loader::local {

// hashlib.sha256(data).hexdigest(); hashlib releases the GIL while it hashes
// a large buffer.
nb::object sha256_hex(nb::handle data);

}  // namespace dovrik_skill::loader::local
