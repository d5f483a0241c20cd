// Entry point of _cppext: the module tree and the registration of every class.
// The entry point refuses interpreters other than the one compiled for (and
// subinterpreters) and sets up multi-phase initialisation.
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bindings.hpp"

namespace {

using cppext_bindings::ModuleGetter;
namespace py = pybind11;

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
