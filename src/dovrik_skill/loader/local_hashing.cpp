#include "dovrik_skill/loader/local_hashing.h"

namespace dovrik_skill::loader::local {

nb::object sha256_hex(nb::handle data) {
    static pyrt::LazyAttr sha256{"hashlib", "sha256"};
    return sha256.get()(data).attr("hexdigest")();
}

}  // namespace dovrik_skill::loader::local
