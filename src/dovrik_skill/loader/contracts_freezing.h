// The loader's freezing of JSON-like data: mappings become read-only views
// over fresh copies, lists and tuples become tuples; thawing turns them back
// into fresh plain dictionaries and lists.
#pragma once

#include "pyrt/pyrt.h"

namespace dovrik_skill::loader {

nb::object freeze_json(nb::handle value);
nb::object thaw_json(nb::handle value);

}  // namespace dovrik_skill::loader
