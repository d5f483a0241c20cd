// Per-read accessors as CPython method descriptors.
//
// A walk calls several accessors for every read, and a pybind11 method pays
// for a bound-method object and its dispatcher on each call, several times the
// cost of the accessor itself. These are METH_NOARGS (or METH_O) descriptors
// that call the member directly, registered with their docstring in one step.
#pragma once

#include <array>
#include <iterator>
#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "casters.hpp"

namespace cppext_bindings {

namespace py = pybind11;

template <typename T, typename Result>
using Accessor = Result (T::*)() const;

template <typename Result>
PyObject *to_python(const Result &value) {
    if constexpr (std::is_same_v<Result, bool>) {
        return PyBool_FromLong(value ? 1 : 0);
    } else if constexpr (std::is_same_v<Result, std::string>) {
        // As every text of the module: bytes that are not UTF-8 become surrogate escapes.
        return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "surrogateescape");
    } else if constexpr (std::is_signed_v<Result>) {
        return PyLong_FromLongLong(static_cast<long long>(value));
    } else {
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
    }
}

// The bound C++ object of `self`, or null with TypeError set when `self` was
// never initialised. The descriptor has already checked the Python type.
template <typename T>
T *bound_object(PyObject *self) {
    if (!holds_object(self)) {
        PyErr_SetString(PyExc_TypeError, uninitialised_message(Py_TYPE(self)).c_str());
        return nullptr;
    }
    auto *instance = reinterpret_cast<py::detail::instance *>(self);
    return instance->get_value_and_holder(nullptr, false).value_ptr<T>();
}

// C++ exceptions become the Python exceptions that pybind11's own methods
// would raise (std::out_of_range as IndexError, and so on).
template <typename Call>
PyObject *guarded(Call &&call) {
    try {
        return call();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// The lock a call on `object` holds: an Iterator's is its reader's.
inline CallGuard guard_for(const cppext::BamReader::Iterator &object) { return guard_reader_of(object); }

template <typename T, typename Result, Accessor<T, Result> Member>
PyObject *call_accessor(PyObject *self, PyObject * /*unused*/) {
    T *object = bound_object<T>(self);
    if (object == nullptr) return nullptr;
    return guarded([object] {
        const CallGuard guard = guard_for(*object);
        return to_python((object->*Member)());
    });
}

template <typename T, void (T::*Member)()>
PyObject *call_action(PyObject *self, PyObject * /*unused*/) {
    T *object = bound_object<T>(self);
    if (object == nullptr) return nullptr;
    return guarded([object] {
        const CallGuard guard = guard_for(*object);
        (object->*Member)();
        Py_RETURN_NONE;
    });
}

// The object itself (__iter__).
template <typename T>
PyObject *call_self(PyObject *self, PyObject * /*unused*/) {
    if (bound_object<T>(self) == nullptr) return nullptr;
    Py_INCREF(self);
    return self;
}

// __next__ over `Step`, which moves on and says whether a value remains; the
// value handed out is the object itself.
template <typename T, bool (T::*Step)()>
PyObject *call_step(PyObject *self, PyObject * /*unused*/) {
    T *object = bound_object<T>(self);
    if (object == nullptr) return nullptr;
    return guarded([object, self]() -> PyObject * {
        const CallGuard guard = guard_for(*object);
        if (!(object->*Step)()) {
            PyErr_SetNone(PyExc_StopIteration);
            return nullptr;
        }
        Py_INCREF(self);
        return self;
    });
}

// One method as a native descriptor, with its docstring written as pybind11
// writes one (its signature first, which the stub generator reads).
struct NativeMethod {
    const char *name;
    PyCFunction function;
    const char *returns;  // the Python type of the result
    const char *doc;
    int flags = METH_NOARGS;  // or METH_O: one argument, then typed as `argument`
    const char *argument = "";
};

// Adds the methods of `Methods::list` (an array of NativeMethod, sized by the
// compiler) to `cls`, each in one step: its function and its docstring. The
// method table must outlive the type, so it is built once per process for
// each list and never changed afterwards.
template <typename Methods>
void def_native_methods(const py::handle &cls) {
    constexpr std::size_t count = std::size(Methods::list);
    // Built in place and never copied: each definition points into its docstring.
    struct Table {
        std::array<std::string, count> docs;
        std::array<PyMethodDef, count> defs{};

        explicit Table(const py::handle &cls) {
            const std::string self =
                std::string(py::str(cls.attr("__module__"))) + "." + std::string(py::str(cls.attr("__qualname__")));
            for (std::size_t i = 0; i < count; ++i) {
                const NativeMethod &method = Methods::list[i];
                std::string arguments = "self: " + self;
                if (method.flags == METH_O) arguments += std::string(", arg0: ") + method.argument;
                docs[i] = std::string(method.name) + "(" + arguments + ") -> " +
                          (std::string(method.returns) == "Self" ? self : std::string(method.returns)) + "\n\n" +
                          method.doc + "\n";
                defs[i] = PyMethodDef{method.name, method.function, method.flags, docs[i].c_str()};
            }
        }
        Table(const Table &) = delete;
        Table &operator=(const Table &) = delete;
    };
    static const Table table(cls);
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    for (const PyMethodDef &def : table.defs) {
        py::object descriptor =
            py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, const_cast<PyMethodDef *>(&def)));
        if (!descriptor) throw py::error_already_set();
        py::setattr(cls, def.ml_name, descriptor);
    }
}

}  // namespace cppext_bindings
