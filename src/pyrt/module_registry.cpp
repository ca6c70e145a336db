#include "pyrt/pyrt.h"

#include <string>
#include <vector>

namespace pyrt {
namespace {

std::vector<SubmoduleInfo>& registry() {
    static std::vector<SubmoduleInfo> modules;
    return modules;
}

// The methods of the meta-path finder and loader for the modules compiled
// into the extension. It answers for every name below its package: a
// registered module gets a spec, any other name is refused at once so that
// no other finder can shadow the package with files of its own.
nb::object find_spec(nb::handle self, nb::str fullname, nb::handle, nb::handle) {
    static LazyAttr module_spec{"importlib.machinery", "ModuleSpec"};
    std::string prefix = nb::cast<std::string>(self.attr("package")) + ".";
    std::string name = nb::cast<std::string>(fullname);
    if (name.compare(0, prefix.size(), prefix) != 0) return nb::none();
    const SubmoduleInfo* info = find_submodule(name);
    if (!info) {
        nb::object error = nb::handle(PyExc_ModuleNotFoundError)(
            nb::str("No module named '{}'").format(fullname));
        error.attr("name") = fullname;
        raise_object(error);
    }
    nb::dict kwargs;
    kwargs["is_package"] = info->is_package;
    return module_spec.get()(fullname, self, **kwargs);
}

void exec_module(nb::handle, nb::handle module) {
    std::string name = nb::cast<std::string>(module.attr("__spec__").attr("name"));
    const SubmoduleInfo* info = find_submodule(name);
    if (!info) raise(PyExc_ImportError, "no compiled module named " + name);
    info->exec(nb::borrow<nb::module_>(module));
    adopt_functions(nb::borrow<nb::dict>(module.attr("__dict__")), name.c_str());
}

}  // namespace

SubmoduleRegistration::SubmoduleRegistration(const char* name, bool is_package, ModuleExec exec) {
    registry().push_back(SubmoduleInfo{name, is_package, exec});
}

const SubmoduleInfo* find_submodule(std::string_view name) {
    for (const SubmoduleInfo& info : registry()) {
        if (name == info.name) return &info;
    }
    return nullptr;
}

void install_submodule_finder(nb::module_ package) {
    nb::object package_name = package.attr("__name__");
    nb::dict ns;
    ns["find_spec"] = method("find_spec", &find_spec, nb::arg("fullname"),
                             nb::arg("path") = nb::none(), nb::arg("target") = nb::none());
    ns["create_module"] = method(
        "create_module", [](nb::handle, nb::handle) { return nb::none(); },
        nb::arg("spec"));
    ns["exec_module"] = method("exec_module", &exec_module, nb::arg("module"));
    std::string module_name = nb::cast<std::string>(package_name);
    nb::object finder_class =
        make_class(module_name.c_str(), "_SubmoduleFinder", nb::make_tuple(), ns);
    nb::object finder = finder_class();
    finder.attr("package") = package_name;

    // A re-executed package (a reload) replaces the finder of its earlier run.
    nb::list meta_path = nb::borrow<nb::list>(import("sys").attr("meta_path"));
    for (Py_ssize_t i = static_cast<Py_ssize_t>(nb::len(meta_path)) - 1; i >= 0; --i) {
        nb::handle entry_type = meta_path[i].type();
        if (nb::getattr(entry_type, "__qualname__", nb::none()).equal(nb::str("_SubmoduleFinder")) &&
            nb::getattr(entry_type, "__module__", nb::none()).equal(package_name)) {
            meta_path.attr("pop")(i);
        }
    }
    meta_path.attr("insert")(0, finder);
    package.attr("_SubmoduleFinder") = finder_class;
}

}  // namespace pyrt
