// What every binding routine shares: the module lookup handed to it and the
// conventions all bound classes follow.
#pragma once

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <pybind11/pybind11.h>

#include "casters.hpp"

namespace cppext_bindings {

namespace py = pybind11;

// Returns the module registered for a namespace name ("" is the root).
using ModuleGetter = std::function<py::module_ &(const std::string &)>;

template <typename T>
using BoundClass = py::class_<T, std::shared_ptr<T>>;

// Every class lives in a shared holder and has an empty docstring. Pickling
// is refused for every protocol: without this, protocols 0 and 1 (and a
// direct __reduce__) would build an object that pybind11 cannot allocate.
template <typename T, typename Scope>
BoundClass<T> bind_class(const Scope &scope, const char *name) {
    BoundClass<T> cls(scope, name, "");
    const std::string refusal = std::string("cannot pickle '") + name + "' object";
    cls.def("__reduce_ex__", [refusal](const py::handle &, const py::handle &) -> py::object {
        throw py::type_error(refusal);
    });
    cls.def("__reduce__", [refusal](const py::handle &) -> py::object { throw py::type_error(refusal); });
    return cls;
}

// `assign` binds operator=: one positional argument with an empty keyword name,
// returning the very Python object it was called on.
template <typename T>
void def_assign(BoundClass<T> &cls, const std::string &type_name) {
    const std::string qualified = "cppext::" + type_name;
    const std::string doc = "C++: " + qualified + "::operator=(const struct " + qualified +
                            " &) --> struct " + qualified + " &";
    cls.def(
        "assign", [](T &self, const T &other) -> T & { return self = other; }, doc.c_str(),
        py::return_value_policy::automatic, py::arg(""));
}

// `__str__` writes the object with its stream output operator.
template <typename T>
void def_str(BoundClass<T> &cls) {
    cls.def("__str__", [](const T &self) {
        std::ostringstream out;
        out << self;
        return out.str();
    });
}

// Shared by BamReader and Rescuer, which forwards to its reader.
inline constexpr const char *kSetCacheSizeDoc =
    "Sets how many bytes of decompressed BGZF blocks the reader keeps (8 MiB when opened; 0 keeps none),\n"
    "so that queries near one another reuse the blocks they share instead of inflating them again.\n"
    "Kept when the file is opened again after a fork. At most 2**31 - 1; files that are not BGZF\n"
    "(CRAM, SAM) have no block cache.";

void bind_reading_types(const ModuleGetter &module_for);
void bind_rescue_types(const ModuleGetter &module_for);

}  // namespace cppext_bindings
