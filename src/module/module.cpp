// Entry point of _cppext: the module tree and the registration of every class.
// PYBIND11_MODULE refuses interpreters other than the one compiled for and
// sets up multi-phase initialisation.
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"

namespace {

using cppext_bindings::ModuleGetter;
namespace py = pybind11;

void build_module(py::module_ &root_module) {
    root_module.doc() = "_cppext module";

    std::map<std::string, py::module_> namespace_modules{{"", root_module}};
    const ModuleGetter module_for = [&namespace_modules](const std::string &ns) -> py::module_ & {
        const auto found = namespace_modules.find(ns);
        if (found == namespace_modules.end())
            throw std::runtime_error("Attempt to access pybind11::module for namespace " + ns +
                                     " before it was created!!!");
        return found->second;
    };

    // Python keywords cannot name a submodule.
    static const std::vector<std::string> reserved_names = {"nonlocal", "global"};

    const std::vector<std::pair<std::string, std::string>> submodules = {{"", "cppext"}};
    for (const auto &[parent, name] : submodules) {
        const std::string key = parent.empty() ? name : parent + "::" + name;
        std::string module_name = name;
        for (const std::string &reserved : reserved_names) {
            if (name == reserved) module_name += "_";
        }
        const std::string doc = "Bindings for " + parent + "::" + name + " namespace";
        py::module_ submodule = module_for(parent).def_submodule(module_name.c_str(), doc.c_str());
        namespace_modules[key] = submodule;
    }

    cppext_bindings::bind_reading_types(module_for);
    cppext_bindings::bind_rescue_types(module_for);
}

}  // namespace

PYBIND11_MODULE(_cppext, root_module) { build_module(root_module); }
