// The local skill provider: dovrik_skill.loader.local.
//
// The module is spread over the local_*.cpp sources (locator, platform
// bridge, resolution, reads, resource scan, worker threads, provider); the
// frontmatter steps of the provider are added by their own sources.
#include "dovrik_skill/loader/frontmatter.h"
#include "dovrik_skill/loader/local_internal.h"

PYRT_SUBMODULE(loader_local, "dovrik_skill.loader.local", false) {
    using namespace dovrik_skill::loader;
    local::remember_module(m);
    pyrt::import("dovrik_skill.loader.contracts");
    pyrt::import("dovrik_skill.loader.summaries");
    static pyrt::LazyAttr get_logger{"logging", "getLogger"};
    m.attr("logger") = get_logger.get()("dovrik_skill.loader.local");
    local::add_cancellation(m);
    local::add_locator(m);
    local::add_platform_bridge(m);
    local::add_windows_layer(m);
    local::add_resolution(m);
    local::add_reads(m);
    local::add_resource_scan(m);
    local::add_thread_runner(m);
    local::add_provider(m);
    add_frontmatter_steps(m);
}
