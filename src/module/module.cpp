// Entry point of _cppext: the module tree and the registration of every class.
// The entry point refuses interpreters other than the one compiled for (and
// subinterpreters) and sets up multi-phase initialisation.
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <htslib/hfile.h>
#include <htslib/hts.h>

#include "bindings.hpp"

namespace {

using cppext_bindings::ModuleGetter;
namespace py = pybind11;

// A repaired wheel bundles its own htslib in `cppext.libs` beside the module.
// htslib loads its hfile plugins once, on the first scheme lookup, from
// HTS_PATH or else its built-in folder: the system's plugins there link the
// system's libhts and cannot register with the bundled copy. So that one
// load looks in the wheel's own folder, and HTS_PATH is put back at once,
// since other libraries in the process read the same environment.
void keep_bundled_htslib_off_system_plugins() {
    const auto real_directory_of = [](const void *address) -> std::optional<std::string> {
        Dl_info info{};
        char resolved[PATH_MAX];
        if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || realpath(info.dli_fname, resolved) == nullptr)
            return std::nullopt;
        const std::string path(resolved);
        return path.substr(0, path.rfind('/'));
    };
    const auto module_dir = real_directory_of(reinterpret_cast<const void *>(&keep_bundled_htslib_off_system_plugins));
    const auto htslib_dir = real_directory_of(reinterpret_cast<const void *>(&hts_version));
    if (!module_dir || !htslib_dir || *htslib_dir != *module_dir + "/cppext.libs") return;

    const char *const previous = getenv("HTS_PATH");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    if (setenv("HTS_PATH", htslib_dir->c_str(), 1) != 0) return;
    hfile_has_plugin("libcurl");  // any plugin name: the lookup is what loads them
    if (saved)
        setenv("HTS_PATH", saved->c_str(), 1);
    else
        unsetenv("HTS_PATH");
}

// Runs with the GIL as the interpreter begins to exit, before it marks itself
// finalizing: from now on the module's threads do not ask for the GIL, and
// those asking already get it (for at most a second).
void on_interpreter_exit() {
    cppext_bindings::ExitGuard &guard = cppext_bindings::exit_guard();
    guard.exiting_thread = std::this_thread::get_id();
    guard.exiting = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (guard.asking.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
}

void build_module(py::module_ &root_module) {
    root_module.doc() = "_cppext module";
    keep_bundled_htslib_off_system_plugins();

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
    cppext_bindings::register_open_errors();
    cppext_bindings::register_exit_guard();
}

}  // namespace

namespace cppext_bindings {

ExitGuard &exit_guard() {
    // Never destroyed: threads may read it while the process exits.
    static ExitGuard *const guard = std::make_unique<ExitGuard>().release();
    return *guard;
}

void register_exit_guard() { py::module_::import("atexit").attr("register")(py::cpp_function(&on_interpreter_exit)); }

}  // namespace cppext_bindings

// PYBIND11_MODULE's entry point, with one more refusal before pybind11 sets up
// its shared state: in a subinterpreter of Python 3.10 that set-up waits for
// the main interpreter's lock forever.
static int pybind11_exec__cppext(PyObject *);
PYBIND11_PLUGIN_IMPL(_cppext) {
    PYBIND11_CHECK_PYTHON_VERSION
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "_cppext cannot be imported in a subinterpreter: it runs only in the main "
                        "interpreter");
        return nullptr;
    }
    try {
        pybind11::detail::ensure_internals();
        static pybind11::detail::slots_array slots = pybind11::detail::init_slots(&pybind11_exec__cppext);
        static PyModuleDef definition{PyModuleDef_HEAD_INIT, "_cppext", nullptr, 0,      nullptr,
                                      slots.data(),          nullptr,   nullptr, nullptr};
        return PyModuleDef_Init(&definition);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

PYBIND11_MODULE_EXEC(_cppext, root_module) { build_module(root_module); }
