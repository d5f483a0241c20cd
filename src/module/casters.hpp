// Conversions that every binding shares, in place of pybind11's own for the
// module's classes and for texts. Each translation unit must see them before
// any conversion is used (another type_caster<std::string> first would break
// the one-definition rule without a word from the compiler), so the build
// includes this file first in every source of the module (CMakeLists.txt).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "cppext/BamReader.hpp"
#include "cppext/BreakPoint.hpp"
#include "cppext/CigarResult.hpp"
#include "cppext/Options.hpp"
#include "cppext/Region.hpp"
#include "cppext/Rescuer.hpp"
#include "cppext/Seqs.hpp"

// What this file and native_methods.hpp read of pybind11's internals
// (instance::get_value_and_holder, value_and_holder, type_caster_generic's
// load_impl, string_caster, detail::try_translate_exceptions), and module.cpp's
// hand-made copy of PYBIND11_MODULE_PYINIT (the entry point with its
// subinterpreter refusal), are checked against this version only.
static_assert(PYBIND11_VERSION_MAJOR == 3 && PYBIND11_VERSION_MINOR == 1,
              "casters.hpp and native_methods.hpp were written against pybind11 3.1, and module.cpp copies its "
              "PYBIND11_MODULE_PYINIT: re-check their use of pybind11 internals (and the uninitialised-object "
              "tests in tests/) against the new version, then update this check");

namespace cppext_bindings {

namespace py = pybind11;

// Whether a bound instance holds its object (its __init__ ran). The caller
// has checked that `self` is an instance of a bound class.
inline bool holds_object(PyObject *self) {
    auto *instance = reinterpret_cast<py::detail::instance *>(self);
    const py::detail::value_and_holder slot = instance->get_value_and_holder(nullptr, false);
    return slot && slot.holder_constructed() && slot.value_ptr() != nullptr;
}

// What an object made with Cls.__new__(Cls), whose __init__ never ran, gives
// to every method and attribute: pybind11 hands out its storage, in which no
// object was ever constructed.
inline std::string uninitialised_message(PyTypeObject *type) {
    const std::string name = py::str(py::handle(reinterpret_cast<PyObject *>(type)).attr("__name__"));
    return name + " object is not initialised (its __init__ was not called)";
}

[[noreturn]] inline void refuse_uninitialised(const py::detail::type_info *type) {
    throw py::type_error(uninitialised_message(type->type));
}

// A bound object, by reference or pointer, only once it holds an object.
template <typename T>
class initialised_caster : public py::detail::type_caster_base<T> {
public:
    bool load(py::handle src, bool convert) { return this->template load_impl<initialised_caster>(src, convert); }

    void load_value(py::detail::value_and_holder &&v_h) {
        if (!v_h.holder_constructed()) refuse_uninitialised(this->typeinfo);
        py::detail::type_caster_base<T>::load_value(std::move(v_h));
    }
};

// The same for a bound object taken by its shared holder.
template <typename T>
class initialised_holder_caster : public py::detail::copyable_holder_caster<T, std::shared_ptr<T>> {
    using Base = py::detail::copyable_holder_caster<T, std::shared_ptr<T>>;

public:
    bool load(py::handle src, bool convert) {
        return Base::template load_impl<initialised_holder_caster>(src, convert);
    }

    void load_value(py::detail::value_and_holder &&v_h) {
        if (!v_h.holder_constructed()) refuse_uninitialised(this->typeinfo);
        Base::load_value(std::move(v_h));
    }
};

// Texts cross in both directions as UTF-8, and bytes that are not UTF-8 (which
// htslib accepts in names) as surrogate escapes: they are decoded without an
// error, and such a text converts back to the same bytes.
template <typename Text, bool IsView>
class text_caster : public py::detail::string_caster<Text, IsView> {
    using Base = py::detail::string_caster<Text, IsView>;

public:
    bool load(py::handle src, bool convert) {
        if (Base::load(src, convert)) return true;
        if (!src || !PyUnicode_Check(src.ptr())) return false;
        auto encoded =
            py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(src.ptr(), "utf-8", "surrogateescape"));
        if (!encoded) {
            PyErr_Clear();
            return false;
        }
        this->value = Text(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
        // A view points into the encoded bytes, which must outlive the call.
        if (IsView) py::detail::loader_life_support::add_patient(encoded);
        return true;
    }

    static py::handle cast(const Text &src, py::return_value_policy /*policy*/, py::handle /*parent*/) {
        return decode(src);
    }

    static py::handle decode(std::string_view text) {
        PyObject *decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
        if (decoded == nullptr) throw py::error_already_set();
        return decoded;
    }
};

}  // namespace cppext_bindings

namespace pybind11::detail {

template <>
class type_caster<std::string> : public cppext_bindings::text_caster<std::string, false> {};
template <>
class type_caster<std::string_view> : public cppext_bindings::text_caster<std::string_view, true> {};

#define CPPEXT_INITIALISED_CASTERS(T)                                        \
    template <>                                                              \
    class type_caster<T> : public cppext_bindings::initialised_caster<T> {}; \
    template <>                                                              \
    class type_caster<std::shared_ptr<T>> : public cppext_bindings::initialised_holder_caster<T> {};

CPPEXT_INITIALISED_CASTERS(cppext::CigarResult)
CPPEXT_INITIALISED_CASTERS(cppext::Region)
CPPEXT_INITIALISED_CASTERS(cppext::BamReader)
CPPEXT_INITIALISED_CASTERS(cppext::BamReader::Iterator)
CPPEXT_INITIALISED_CASTERS(cppext::Rescuer)
CPPEXT_INITIALISED_CASTERS(cppext::Options)
CPPEXT_INITIALISED_CASTERS(cppext::BreakPoint)
CPPEXT_INITIALISED_CASTERS(cppext::Seqs)

#undef CPPEXT_INITIALISED_CASTERS

}  // namespace pybind11::detail
