// Rescuer and the records it reads: Options, BreakPoint and Seqs.
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "bindings.hpp"
#include "native_methods.hpp"

#include <pybind11/eval.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>
#include "cppext/BreakPoint.hpp"
#include "cppext/Options.hpp"
#include "cppext/Rescuer.hpp"
#include "cppext/Seqs.hpp"

namespace cppext_bindings {

// A node of calculate_sr_many: (region, break_point, current_query_name, cigartuples_without_soft).
using NodeArguments =
    std::tuple<cppext::Region, cppext::BreakPoint, std::vector<std::string>, std::vector<unsigned int>>;

// A node of find_node_alignments: (region, mode, is_reverse, node_reads).
using NodeDescriptionArguments = std::tuple<cppext::Region, int32_t, bool, std::vector<std::string>>;
// What it returns for each node: (break point, CIGAR tuples), or the node reads not found.
using NodeAlignments = py::typing::List<
    py::typing::Union<py::typing::Tuple<cppext::BreakPoint, py::typing::List<int>>, py::typing::List<py::str>>>;
// What calculate_sr_many_by_node_reads returns: the alignments, and the counts or None.
using CountsByNodeReads = py::typing::Tuple<NodeAlignments, py::typing::Optional<py::typing::List<int>>>;

namespace {

// Takes the nodes by value so that each list of read names can be moved into its NodeDescription
// rather than copied; region, mode and is_reverse are copied. The order is kept, so the results
// can be matched to the caller's nodes by index.
std::vector<cppext::Rescuer::NodeDescription> node_descriptions(std::vector<NodeDescriptionArguments> nodes) {
    std::vector<cppext::Rescuer::NodeDescription> described;
    described.reserve(nodes.size());
    // The binding is by reference: the move empties the names inside `nodes` itself, which this
    // function owns and drops on return.
    for (auto &[region, mode, is_reverse, names] : nodes)
        described.push_back({region, mode, is_reverse, std::move(names)});
    return described;
}

// Builds Python objects, so it needs the GIL; its callers run it after run_many has returned. Each
// node gives one entry, in order: with two nodes of which the second lacks the read r7, the result
// is [(BreakPoint, [tuples]), ['r7']].
NodeAlignments node_alignments(std::vector<cppext::Rescuer::NodeAlignment> found) {
    NodeAlignments result;
    for (cppext::Rescuer::NodeAlignment &node : found) {
        // The missing names alone decide the form of the entry. The caller tells the two apart by
        // type: a tuple for an alignment found, a list for names not found.
        if (!node.missing.empty())
            result.append(py::cast(std::move(node.missing)));
        else
            result.append(
                py::make_tuple(py::cast(node.break_point), py::cast(std::move(node.cigartuples_without_soft))));
    }
    return result;
}

// An object of exactly the bound class `type` that holds its object, or null.
template <typename T>
const T *exact_bound_object(PyObject *object, PyTypeObject *type) {
    // The type must be equal, not merely derived, so an instance of a Python subclass gives null
    // and leaves the caller to pybind11's generic conversion. The size and layout read below hold
    // for the exact bound class.
    if (Py_TYPE(object) != type || !holds_object(object)) return nullptr;
    // A null type asks for the instance's first value, which is its only one here since the object
    // is of exactly the bound class. The pointer returned is borrowed from the Python object.
    return reinterpret_cast<py::detail::instance *>(object)->get_value_and_holder(nullptr, false).value_ptr<T>();
}

// The items of an exact list or tuple, each added to `out` by `add_item`,
// which returns false for an item that is not plain.
template <typename T, typename AddItem>
bool plain_items(PyObject *sequence, std::vector<T> &out, AddItem add_item) {
    // Exact types keep out subclasses, whose own iteration could yield other items than those
    // stored. The PySequence_Fast macros below also need a real list or tuple, as they read its
    // storage directly.
    if (!PyList_CheckExact(sequence) && !PyTuple_CheckExact(sequence)) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence);
    // The array and its items are borrowed. They stay valid because the GIL is held and the
    // add_item functions take exact types whose reading runs no Python code that could change the
    // list.
    PyObject **items = PySequence_Fast_ITEMS(sequence);
    out.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Stops at the first item refused and leaves the earlier ones in `out`, so on false the
        // caller must discard what is there.
        if (!add_item(items[i], out)) return false;
    }
    return true;
}

bool add_plain_text(PyObject *item, std::vector<std::string> &out) {
    // A subclass of str is refused here too and left to the generic conversion.
    if (!PyUnicode_CheckExact(item)) return false;
    Py_ssize_t size = 0;
    // The text belongs to the str object, which caches it, so it has to be copied below and not
    // freed. Passing the size keeps any NUL characters inside the string.
    const char *text = PyUnicode_AsUTF8AndSize(item, &size);
    if (text == nullptr) {  // not UTF-8 as it stands (surrogates): the generic way escapes them
        // A false result means "not plain", not "failed". The Python error has to go, or the
        // generic conversion that follows would run with an exception pending.
        PyErr_Clear();
        return false;
    }
    out.emplace_back(text, static_cast<std::size_t>(size));
    return true;
}

bool add_plain_number(PyObject *item, std::vector<unsigned int> &out) {
    // bool is a subclass of int, so True and False are not taken here but go the generic way.
    if (!PyLong_CheckExact(item)) return false;
    const unsigned long number = PyLong_AsUnsignedLong(item);
    // The largest unsigned long is both a possible value and the error mark, so only a pending
    // exception tells them apart. A negative number such as -1 raises OverflowError, which is
    // cleared so that the generic conversion decides about it.
    if (number == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return false;
    }
    // Where unsigned long has 64 bits, 4294967296 passes the call above but would be cut to 0 by
    // the cast. It is refused instead.
    if (number > std::numeric_limits<unsigned int>::max()) return false;
    out.push_back(static_cast<unsigned int>(number));
    return true;
}

}  // namespace

// calculate_sr_many's nodes in their common form, a list or tuple of tuples
// (or lists) of a Region, a BreakPoint, a list of str and a list of int,
// read straight from the objects: pybind11's generic conversion of the same
// took about a microsecond a node on the calling thread, a twentieth of a
// call over thousands of nodes on eight threads. False for anything else,
// which goes the generic way, so that what it accepts and refuses and how
// stay the same.
bool load_plain_nodes(PyObject *nodes, std::vector<NodeArguments> &out) {
    // Looked up once for the whole call rather than for each node. A null result, for a class not
    // registered with pybind11, sends the call the generic way.
    const py::detail::type_info *region_type = py::detail::get_type_info(typeid(cppext::Region));
    const py::detail::type_info *break_point_type = py::detail::get_type_info(typeid(cppext::BreakPoint));
    if (region_type == nullptr || break_point_type == nullptr) return false;
    return plain_items(nodes, out, [&](PyObject *node, std::vector<NodeArguments> &added) {
        // The type test comes first because the size macro may only be applied to a list or tuple,
        // and the length must be exactly 4 before the four fields are read by index.
        if ((!PyTuple_CheckExact(node) && !PyList_CheckExact(node)) || PySequence_Fast_GET_SIZE(node) != 4)
            return false;
        PyObject **fields = PySequence_Fast_ITEMS(node);
        // These point into objects that Python code can change later. They are read while the GIL
        // is held and copied when the node is added.
        const auto *region = exact_bound_object<cppext::Region>(fields[0], region_type->type);
        const auto *break_point = exact_bound_object<cppext::BreakPoint>(fields[1], break_point_type->type);
        if (region == nullptr || break_point == nullptr) return false;
        // Filled apart from `added`, so a node whose names or numbers turn out not to be plain
        // adds nothing; the nodes before it remain and are cleared by the type caster's load.
        std::vector<std::string> names;
        std::vector<unsigned int> tuples;
        if (!plain_items(fields[2], names, add_plain_text) || !plain_items(fields[3], tuples, add_plain_number))
            return false;
        added.emplace_back(*region, *break_point, std::move(names), std::move(tuples));
        return true;
    });
}

}  // namespace cppext_bindings

namespace pybind11::detail {

// pybind11 picks this specialization for each bound function with a std::vector<NodeArguments>
// parameter. It has to stand before the bindings that use it, since they would otherwise
// instantiate the general list caster for the same type; that is why the namespace is closed and
// opened again around it. The base class supplies `value` and the conversion to the function's
// argument.
template <>
class type_caster<std::vector<cppext_bindings::NodeArguments>>
    : public list_caster<std::vector<cppext_bindings::NodeArguments>, cppext_bindings::NodeArguments> {
public:
    // Tries the direct reading first, whatever `convert` says, since it accepts nothing that needs
    // a conversion. `convert` matters only to the generic way.
    bool load(handle src, bool convert) {
        if (src && cppext_bindings::load_plain_nodes(src.ptr(), value)) return true;
        // The direct reading may have stopped part way: if the third of five nodes is not plain,
        // two are already in `value` and must not stand before the five that the generic way adds.
        value.clear();
        return list_caster::load(src, convert);
    }
};

}  // namespace pybind11::detail

namespace cppext_bindings {

namespace {

using cppext::BamReader;
using cppext::BreakPoint;
using cppext::CigarResult;
using cppext::Options;
using cppext::Region;
using cppext::Rescuer;
using cppext::Seqs;

// Gives text that Python can evaluate back to the same number. For infinity the inner python_repr
// gives the text of the number and the outer one quotes it, so the result is float('inf').
std::string float_repr(double value) {
    // nan and inf are not names Python knows; their float() forms are.
    if (!std::isfinite(value)) return "float(" + python_repr(python_repr(value)) + ")";
    return python_repr(value);
}

// A setting's value as Python source, and whether it differs from a default
// Options' (compared as bits for floats: -0.0 and nan are settings too).
// File names as the module shows them: without a URL's secrets.
std::string setting_repr(const std::string &value) { return python_repr(cppext::redact_url(value)); }
// The overloads let options_repr write any setting through one call, chosen by the type of its
// field.
std::string setting_repr(int32_t value) { return std::to_string(value); }
std::string setting_repr(double value) { return float_repr(value); }
// Written as a plain number, the form its setter takes.
std::string setting_repr(const std::optional<int32_t> &value) { return std::to_string(*value); }

template <typename Value>
bool differs(const Value &value, const Value &default_value) {
    // With != a nan would differ even from a default nan, and -0.0 would count as equal to a
    // default 0.0 and be left out of the repr. Comparing the bytes settles both.
    if constexpr (std::is_same_v<Value, double>) return std::memcmp(&value, &default_value, sizeof(double)) != 0;
    return value != default_value;
}

// How a setter's argument is written in the C++ signature of its docstring,
// and the type it takes.
template <typename Value>
struct SetterArgument;
// The general template is declared but has no body, so a setting of a type without a
// specialization here stops the compilation in bind_options.
template <>
struct SetterArgument<std::string> {
    using type = std::string_view;
    // Only text for the docstring that bind_options builds; the type pybind11 converts to is
    // `type`.
    static constexpr const char *cxx = "class std::basic_string_view<char>";
};
template <>
struct SetterArgument<int32_t> {
    using type = int;
    static constexpr const char *cxx = "int";
};
template <>
struct SetterArgument<double> {
    using type = double;
    static constexpr const char *cxx = "double";
};
// The setter takes a plain int, so it can give the setting a value but not remove it. Setting the
// attribute to None, through def_readwrite, does that.
template <>
struct SetterArgument<std::optional<int32_t>> {
    using type = int;
    static constexpr const char *cxx = "int";
};

// The builder calls that make these options from Options(): the settings that
// differ from a default Options, in the order of its fields.
std::string options_repr(const Options &options) {
    // Made anew for each call, so the repr follows whatever a default Options holds.
    const Options defaults;
    std::string text = "Options()";
    // The fields have different types, so the lambda is generic and is instantiated for each type
    // of member pointer.
    Options::for_each_setting([&](const char *name, auto member) {
        // Each differing setting becomes a call to the setter of the same name that bind_options
        // defines. As these return the Options, the calls chain: a setting x changed to 5 gives
        // Options().x(5), and unchanged options give just Options().
        if (differs(options.*member, defaults.*member))
            text += std::string(".") + name + "(" + setting_repr(options.*member) + ")";
    });
    return text;
}

// A method of Rescuer that keeps the GIL, called under the Rescuer's lock.
template <typename Result, typename... Args>
auto under_lock(Result (Rescuer::*method)(Args...) const) {
    // Args comes from the method's own signature, so a parameter taken by const reference stays a
    // reference and is not copied; the GIL, kept throughout, stops other Python threads from
    // changing it meanwhile. The method pointer is captured by value because the lambda outlives
    // this call.
    return [method](const Rescuer &self, Args... args) -> Result {
        // Held until the return value has been made, so the method does not run in the middle of
        // another call that holds the same lock.
        const CallGuard guard(call_lock(self));
        return (self.*method)(std::forward<Args>(args)...);
    };
}

// The names list of an unpickled Rescuer.
PyObject *restore_names_list(PyObject *self, PyObject *names_list) {
    const Rescuer *rescuer = bound_object<Rescuer>(self);
    // Returned to Python as it is: a null result is how a C method reports an exception.
    if (rescuer == nullptr) return nullptr;
    // Python calls this function through a plain C pointer, which no C++ exception may cross, so
    // everything that can throw stands inside guarded.
    return guarded([rescuer, names_list] {
        // The list is converted in full before the lock is taken and the names are replaced, so an
        // argument of the wrong type leaves the Rescuer's names list as it was.
        std::vector<std::string> names;
        try {
            names = py::cast<std::vector<std::string>>(py::handle(names_list));
        } catch (const py::cast_error &) {
            throw py::type_error("Rescuer.__setstate__ expects the names list, a list of str, not " +
                                 std::string(py::str(py::type::handle_of(names_list).attr("__name__"))));
        }
        const CallGuard guard(call_lock(*rescuer));
        rescuer->reset_names_list(names);
        Py_RETURN_NONE;
    });
}

// A native method, also because pybind11 would run a __setstate__ of its own
// as a constructor, which does nothing on a constructed object.
struct RescuerState {
    // METH_O makes Python pass the single argument straight to restore_names_list, without a tuple
    // around it. def_native_methods<RescuerState> in bind_rescuer adds the table to the class.
    static constexpr NativeMethod list[] = {
        {"__setstate__", &restore_names_list, "None",
         "Replaces the names list (as reset_names_list does); pickle calls it when it rebuilds a Rescuer.", METH_O,
         "collections.abc.Sequence[str]"},
    };
};

// What calculate_sr_many's waiting thread does about every 100 ms (50 ms on a
// remote file): it takes
// the GIL, runs Python's signal handlers (Ctrl-C raises KeyboardInterrupt
// there) and calls `progress` at most four times a second, and once with the
// total at the end. An exception from either stops the call.
class ProgressReport {
public:
    explicit ProgressReport(py::object progress) : progress_(std::move(progress)) {}

    void operator()(std::size_t done, std::size_t total) {
        // Covers just the wait for the GIL: it is set before the acquire and cleared as soon as
        // the GIL is held.
        std::optional<AskingForGil> asking(std::in_place);  // see ExitGuard
        const py::gil_scoped_acquire gil;
        asking.reset();
        // Comes before the test for None, so that Ctrl-C also stops a call made without
        // `progress`. The exception unwinds through the call that asked for the report.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (progress_.is_none() || reported_end_) return;
        const auto now = std::chrono::steady_clock::now();
        // The last report always passes, however soon it comes. With calls at 0, 100, 200 and 300
        // ms, those at 0 and 300 are reported and the two between are dropped.
        if (done < total && now - last_ < kInterval) return;
        // Set before `progress` is called, so the end is reported once even if this operator is
        // called again with the same figures, as run_many may do. A call over no nodes has done
        // and total both 0, which counts as the end.
        reported_end_ = done == total;
        last_ = now;
        progress_(done, total);
    }

    // A Progress for the core: reports as above on this thread, or, for a
    // call on a remote file (run on a reading thread), notes the figures for
    // the calling thread, which reports them while it waits (run_many).
    cppext::Rescuer::Progress hook() {
        // Captures this object by pointer, so the ProgressReport must outlive the Progress. It
        // does in run_many, which uses the hook only while the call runs.
        return [this](std::size_t done, std::size_t total) { (*this)(done, total); };
    }

    // A call over many nodes of `rescuer`, `call(progress)`, with the GIL
    // released: on a remote file on a reading thread, the progress reported
    // and the signal handlers run on this thread while it waits.
    template <typename Call>
    auto run_many(const std::shared_ptr<Rescuer> &rescuer, Call call) -> decltype(call(cppext::Rescuer::Progress())) {
        // On a local file the call runs with the GIL released and the hook takes it back for each
        // report, so `call` itself must not touch Python objects.
        if (!rescuer->reader_.reads_remotely()) return without_gil([&] { return call(hook()); });
        // Shared with `note`, whose copy goes to the reading thread. An interrupted call returns
        // while that thread may still be waiting on a read, so the figures must not live in this
        // stack frame.
        auto noted = std::make_shared<Noted>();
        // Runs on the reading thread and only stores numbers; Python is left to the calling
        // thread.
        const cppext::Rescuer::Progress note = [noted](std::size_t done, std::size_t total) {
            noted->done.store(done);
            noted->total.store(total);
            // Stored last, so that a thread which sees it set also finds figures already written,
            // not the initial zeros.
            noted->any.store(true);
            cppext::RemoteCall::check();
        };
        // Runs on the calling thread while it waits. Before the first figures arrive there is
        // nothing to report, but signal handlers still have to run so that Ctrl-C works from the
        // start.
        const auto report_noted = [this, &noted] {
            if (noted->any.load())
                (*this)(noted->done.load(), noted->total.load());
            else
                run_signal_handlers();
        };
        // The work captures copies of `call` and `note`, never references, for the same reason
        // that Noted is shared: it may outlast this frame.
        auto result = reading_call(
            rescuer->reader_, rescuer, [call, note] { return call(note); }, nullptr, report_noted);
        // The last figures may have been noted after the final report made while waiting; without
        // this, `progress` might never see done equal to total. If it has seen them, reported_end_
        // prevents a second call.
        if (noted->any.load()) report_noted();  // the end, as the call reported it
        return result;
    }

private:
    // Written by the reading thread and read by the calling one without a lock, hence the atomics.
    struct Noted {
        std::atomic<std::size_t> done{0}, total{0};
        std::atomic<bool> any{false};
    };
    // 250 ms between reports gives the four a second that the docstrings promise.
    static constexpr std::chrono::milliseconds kInterval{250};
    // A Python reference, so it must be made and dropped with the GIL held. It is: each
    // ProgressReport is a local of a bound function and is destroyed after the GIL is back.
    py::object progress_;
    // Starts at the clock's epoch, so the first report is normally not held back by the interval.
    std::chrono::steady_clock::time_point last_{};
    bool reported_end_ = false;
};

void bind_rescuer(py::module_ &m) {
    auto cls = bind_class<Rescuer>(m, "Rescuer");
    // The file is opened without the GIL (a remote file may wait on a server
    // in this process); the options are a copy, as other threads may change them.
    cls.def(py::init([](const Options options) {
                // Found out from the three names before anything is opened, since it decides how
                // opening_call runs the constructor. The inner lambda holds its own copy of the
                // options, so it does not depend on this frame if the wait is interrupted.
                const bool remote = BamReader::reads_remotely(options.file_, options.reference_, options.index_);
                return open_unless_interrupted(
                    [&] { return opening_call(remote, [options] { return std::make_shared<Rescuer>(options); }); });
            }),
            py::arg("t_options"))
        .def("to_string", under_lock(&Rescuer::to_string), "C++: cppext::Rescuer::to_string() const --> std::string")
        // The arguments are copies (Region and BreakPoint too), so that other
        // Python threads cannot change them while the GIL is released.
        .def(
            "calculate_sr",
            [](const std::shared_ptr<Rescuer> &self, const Region region, const BreakPoint break_point,
               std::vector<std::string> current_query_name, std::vector<unsigned int> cigartuples_without_soft) {
                // Taken on the calling thread before the work starts and held until the result is
                // back, so calls on one Rescuer that take this lock do not mix their use of its
                // reader and names list.
                const CallGuard guard(call_lock(*self));
                // The work owns all it uses: a shared pointer that keeps the Rescuer alive, copies
                // of the region and break point, and the moved vectors. It is mutable because
                // calculate_sr takes the query names by non-const reference; what it does to them
                // stays in this copy and does not reach the caller's list.
                return reading_call(self->reader_, self,
                                    [self, region, break_point, names = std::move(current_query_name),
                                     tuples = std::move(cigartuples_without_soft)]() mutable {
                                        return self->calculate_sr(region, break_point, names, tuples);
                                    });
            },
            "calculate number of sr for every node\n \n\n info including chrom, start, end\n \n\n  mode of "
            "node\n \n\n current query names\n \n\n query names list\n \n\n number of sr\n\nC++: "
            "cppext::Rescuer::calculate_sr(const struct cppext::Region &, const struct cppext::BreakPoint &, "
            "class std::vector<std::string > &, const class std::vector<unsigned int> &) const --> int",
            py::arg("region"), py::arg("break_point"), py::arg("current_query_name"),
            py::arg("cigartuples_without_soft"))
        .def(
            "count_reads",
            [](const std::shared_ptr<Rescuer> &self, const std::string &chrom, long start, long end) {
                const CallGuard guard(call_lock(*self));
                // `chrom` is a reference to the argument, but the lambda captures it by value and
                // so does not depend on this frame.
                return reading_call(self->reader_, self,
                                    [self, chrom, start, end] { return self->count_reads(chrom, start, end); });
            },
            "calculate number of read for a position\n \n\n chromosome\n \n\n start position 0-based\n \n\n  "
            "end position\n \n\n number of read\n\nC++: cppext::Rescuer::count_reads(const std::string &, "
            "long, long) const --> int",
            py::arg("t_chrom"), py::arg("t_start"), py::arg("t_end"))
        .def("check_rescue", under_lock(&Rescuer::check_rescue),
             "check if two read sequence need to be aligned or not\n \n\n query sequence\n \n\n target "
             "sequence\n \n\n true if need to be aligned\n\nC++: cppext::Rescuer::check_rescue(const struct "
             "cppext::Seqs &, const struct cppext::Seqs &) const --> bool",
             py::arg("query"), py::arg("target"))
        .def("check_identity", under_lock(&Rescuer::check_identity),
             "C++: cppext::Rescuer::check_identity(class std::basic_string_view<char>, class "
             "std::basic_string_view<char>, double) const --> bool",
             py::arg("query"), py::arg("target"), py::arg("threshold"))
        .def("check_rescue_condition", under_lock(&Rescuer::check_rescue_condition),
             "C++: cppext::Rescuer::check_rescue_condition(class std::basic_string_view<char>, class "
             "std::basic_string_view<char>) const --> bool",
             py::arg("query"), py::arg("target"))
        .def("calculate_identity", under_lock(&Rescuer::calculate_identity),
             "query sequence\n \n\n  target sequence\n \n\n the identity of query\n\nC++: "
             "cppext::Rescuer::calculate_identity(class std::basic_string_view<char>, class "
             "std::basic_string_view<char>) const --> class std::optional<double>",
             py::arg("query"), py::arg("target"))
        .def("reset_names_list", under_lock(&Rescuer::reset_names_list),
             "reset name list\n \n\n\n     \n\nC++: cppext::Rescuer::reset_names_list(const class "
             "std::vector<std::string > &) const --> void",
             py::arg("t_names_list"))
        .def(
            "get_align_sequences",
            [](const Rescuer &self, const BamReader::Iterator &iterator, const BreakPoint &break_point,
               const CigarResult &cigar_result) {
                // Two locks are needed, as the iterator may belong to a reader other than this
                // Rescuer's. Rescuer first, then reader: code that takes both must keep this
                // order, or two threads could each hold one and wait for the other.
                const CallGuard guard(call_lock(self));
                const CallGuard reader_guard = guard_reader_of(iterator);
                return self.get_align_sequences(iterator, break_point, cigar_result);
            },
            "C++: cppext::Rescuer::get_align_sequences(const struct cppext::BamReader::Iterator &, const "
            "struct cppext::BreakPoint &, const struct cppext::CigarResult &) const --> class "
            "std::optional<struct cppext::Seqs>",
            py::arg("iterator"), py::arg("break_point"), py::arg("cigar_result"))
        .def(
            "set_cache_size",
            [](Rescuer &self, std::size_t bytes) {
                // Under the lock, so that the size does not change in the middle of a call that is
                // using the cache.
                const CallGuard guard(call_lock(self));
                self.set_cache_size(bytes);
            },
            kSetCacheSizeDoc, py::arg("bytes"))
        .def(
            "calculate_sr_many",
            [](const std::shared_ptr<Rescuer> &self, std::vector<NodeArguments> nodes, unsigned int threads,
               const py::typing::Optional<py::typing::Callable<void(int, int)>> &progress) {
                // On the heap and shared with the work, which may go on with a remote read after
                // this function has left through an exception. The names and tuples are moved in,
                // so large node lists are not copied again.
                auto calls = std::make_shared<std::vector<Rescuer::Node>>();
                calls->reserve(nodes.size());
                for (auto &[region, break_point, names, tuples] : nodes)
                    calls->push_back({region, break_point, std::move(names), std::move(tuples)});
                ProgressReport report(progress);
                const CallGuard guard(call_lock(*self));
                // `self` is captured as a shared pointer, which keeps the Rescuer alive for as
                // long as the work runs. The counts return as C++ values and are turned into a
                // Python list afterwards, under the GIL.
                return report.run_many(self, [self, calls, threads](const Rescuer::Progress &hook) {
                    return self->calculate_sr_many(*calls, threads, hook);
                });
            },
            "The results of calculate_sr(*node) for each node in order, as if the calls were made one after\n"
            "another: the same counts, the names list left as those calls would leave it (the same names in\n"
            "the same order), and their \"early stopping \" lines, written once every node is counted. A node\n"
            "is (region, break_point, current_query_name, cigartuples_without_soft).\n"
            "\n"
            "The regions are walked on `threads` threads (0, or more than this process may use: one for each\n"
            "processor it may use, by its CPU affinity and cgroup quota), each through a reader of its own of\n"
            "the same file, without the GIL; the rescues are then applied node by node. `progress`, when\n"
            "given, is called on the calling thread with (done, total) at most four times a second and once\n"
            "at the end. Ctrl-C (KeyboardInterrupt), any exception a signal handler or `progress` raises, and\n"
            "an error in any node stop the call within 0.5 s and leave the names list as it was: on a local\n"
            "file once every thread has stopped; on a remote one at once, also while a read waits on its\n"
            "server (that read is left to end on its own, and the reader opens the file again).",
            py::arg("nodes"), py::arg("threads") = 0, py::arg("progress") = py::none())
        .def(
            "find_node_alignments",
            [](const std::shared_ptr<Rescuer> &self, std::vector<NodeDescriptionArguments> nodes, unsigned int threads,
               const py::typing::Optional<py::typing::Callable<void(int, int)>> &progress) -> NodeAlignments {
                auto described =
                    std::make_shared<std::vector<Rescuer::NodeDescription>>(node_descriptions(std::move(nodes)));
                ProgressReport report(progress);
                // Declared outside the block so that the lock is released before the results are
                // turned into Python objects, which needs no access to the Rescuer.
                std::vector<Rescuer::NodeAlignment> found;
                {
                    const CallGuard guard(call_lock(*self));
                    found = report.run_many(self, [self, described, threads](const Rescuer::Progress &hook) {
                        return self->find_node_alignments(*described, threads, hook);
                    });
                }
                return node_alignments(std::move(found));
            },
            "For each node, (region, mode, is_reverse, node_reads), the break point and the CIGAR tuples\n"
            "for calculate_sr that its first node read gives, as it lies in the region (as\n"
            "cppext_tools.node_reads.from_reads takes them): (BreakPoint(read_start_=the read's 0-based\n"
            "start, read_end_=its end, mode_=mode, is_reverse_=is_reverse, is_middle_=False), the read's\n"
            "CIGAR tuples without soft clips). A name that the region holds more than once is taken where\n"
            "it is met last. For a node some of whose node reads the region does not hold, the list of\n"
            "those names instead (in the order given, each once).\n"
            "\n"
            "The regions are walked on `threads` threads as calculate_sr_many walks them (0: one for each\n"
            "processor this process may use), through the same readers, without the GIL; `progress`, Ctrl-C\n"
            "and errors as there. The names list is neither read nor changed. A node without node reads\n"
            "raises ValueError before any region is walked.",
            py::arg("nodes"), py::arg("threads") = 0, py::arg("progress") = py::none())
        .def(
            "calculate_sr_many_by_node_reads",
            [](const std::shared_ptr<Rescuer> &self, std::vector<NodeDescriptionArguments> nodes, unsigned int threads,
               const py::typing::Optional<py::typing::Callable<void(int, int)>> &progress) -> CountsByNodeReads {
                // Shared with the work for the same reason as the nodes of calculate_sr_many.
                auto described =
                    std::make_shared<std::vector<Rescuer::NodeDescription>>(node_descriptions(std::move(nodes)));
                ProgressReport report(progress);
                Rescuer::CountsByNodeReads found;
                {
                    const CallGuard guard(call_lock(*self));
                    found = report.run_many(self, [self, described, threads](const Rescuer::Progress &hook) {
                        return self->calculate_sr_many_by_node_reads(*described, threads, hook);
                    });
                }
                // No counts means that some node lacked reads; this becomes None, which differs
                // from the empty list that a call over no nodes may give. Dereferencing is limited
                // to the branch where a value is present.
                py::object counts = found.counts ? py::cast(std::move(*found.counts)) : py::none();
                return py::make_tuple(node_alignments(std::move(found.alignments)), counts);
            },
            "find_node_alignments(nodes, threads) and then calculate_sr_many over the nodes with the break\n"
            "points and CIGAR tuples found, in one pass: each node is counted right after it is looked up,\n"
            "from the blocks its lookup inflated, so that walking its region twice costs about one walk.\n"
            "Returns (the alignments, the counts): the alignments as find_node_alignments gives them, the\n"
            "counts as calculate_sr_many gives them, with the same names list, messages, progress, stops\n"
            "and errors. When the reads of some node are not all found, every node is still looked up,\n"
            "but the counts are None and the names list is left as it was.",
            py::arg("nodes"), py::arg("threads") = 0, py::arg("progress") = py::none())
        .def_static("get_align_seq_len", &Rescuer::get_align_seq_len,
                    "C++: cppext::Rescuer::get_align_seq_len(unsigned int, unsigned int) --> class "
                    "std::optional<int>",
                    py::arg("seq_size"), py::arg("min_align_len"))
        .def_static(
            "check_read_pos",
            [](const BamReader::Iterator &iterator, const CigarResult &cigar_result, const BreakPoint &break_point) {
                // A static method has no Rescuer to lock, so only the iterator's reader is
                // guarded.
                const CallGuard guard = guard_reader_of(iterator);
                return Rescuer::check_read_pos(iterator, cigar_result, break_point);
            },
            "check start position for rescued reads and node\n \n\n node's read reference start\n "
            "\n\n true if rescued reads need to be skipped\n\nC++: cppext::Rescuer::check_read_pos(const "
            "struct cppext::BamReader::Iterator &, const struct cppext::CigarResult &, const struct "
            "cppext::BreakPoint &) --> bool",
            py::arg("iterator"), py::arg("cigar_result"), py::arg("break_point"))
        .def_static("check_if_same_isform", &Rescuer::check_if_same_isform,
                    "check if has same isoform\n \n\n cigar tuples without soft clip for one read\n \n\n cigar "
                    "tuples without soft clip for another read\n \n\n true if has same isoform\n\nC++: "
                    "cppext::Rescuer::check_if_same_isform(const class std::vector<unsigned int> &, const class "
                    "std::vector<unsigned int> &) --> bool",
                    py::arg("left_cigartuples_without_soft"), py::arg("right_cigartuples_without_soft"));
    def_context_manager(
        cls,
        [](Rescuer &self) {
            // Keeps the file from being closed in the middle of another call that holds this lock.
            const CallGuard guard(call_lock(self));
            self.close();
        },
        "Closes the Rescuer's file (as BamReader.close): read counts and split-read counts then\n"
        "find no reads; the settings and the names list stay. Closing again does nothing.");
    def_repr(cls, [](const Rescuer &self) {
        const CallGuard guard(call_lock(self));
        const std::string text = "Rescuer(" + options_repr(self.options()) + ")";
        // An open Rescuer is shown as an expression that would make one with the same settings. A
        // closed one cannot be made that way, so the angle brackets mark the text as no
        // expression: <Rescuer(Options()) (closed)>.
        return self.reader_.is_open() ? text : "<" + text + " (closed)>";
    });
    // Pickled by its options, with its names from the root (so that another
    // working directory opens the same files), and its names list;
    // unpickling opens the file.
    def_reduce(cls, [](const Rescuer &self) {
        const CallGuard guard(call_lock(self));
        // A copy, because the three names are replaced below and the Rescuer's own options must
        // keep the names as given.
        Options options = self.options();
        options.file_ = self.reader_.absolute_file();
        options.reference_ = self.reader_.absolute_reference();
        options.index_ = self.reader_.absolute_index();
        // The third item is the state that pickle hands to __setstate__ after the constructor has
        // run with the options. An empty names list is passed on as well, since pickle skips only
        // a state of None.
        return py::make_tuple(py::type::of<Rescuer>(), py::make_tuple(options), self.names_list_);
    });
    def_native_methods<RescuerState>(cls);
}

void bind_options(py::module_ &m) {
    auto cls = bind_class<Options>(m, "Options");
    cls.def(py::init<>()).def(py::init<const Options &>());
    // pybind11 keeps the names it is given by pointer.
    static std::deque<std::string> names;
    // One setting gives two Python names: x becomes the attribute x_, made here, and the setter
    // method x(), made in the second loop.
    Options::for_each_setting([&](const char *name, auto member) {
        // emplace_back on a deque leaves the earlier strings where they are, so their c_str()
        // pointers stay valid. In a vector, growth would move them. The deque is static because
        // the class goes on using the names after this function ends.
        cls.def_readwrite(names.emplace_back(std::string(name) + "_").c_str(), member);
    });
    // A setting added to for_each_setting gets its attribute, setter, repr and pickling without a
    // change here, as long as SetterArgument knows its type.
    Options::for_each_setting([&](const char *name, auto member) {
        using Value = std::remove_reference_t<decltype(std::declval<Options &>().*member)>;
        using Argument = typename SetterArgument<Value>::type;
        // Kept in the same static deque as the names, so the reference and the pointer taken from
        // it below stay valid.
        const std::string &doc = names.emplace_back(std::string("C++: cppext::Options::") + name + "(" +
                                                    SetterArgument<Value>::cxx + ") --> struct cppext::Options &");
        cls.def(
            name,
            [member](Options &self, Argument value) -> Options & {
                // The string view refers to the text of the Python argument, which may be gone
                // after the call, so the setting takes a copy.
                if constexpr (std::is_same_v<Value, std::string>)
                    self.*member = std::string(value);
                else
                    self.*member = value;
                // pybind11 finds that this address already belongs to a Python object and returns
                // that same object, not a copy. Chained setters therefore all change the Options
                // they started from.
                return self;
            },
            doc.c_str(), py::return_value_policy::automatic, py::arg(name));
    });
    cls.def("to_string", &Options::to_string, "C++: cppext::Options::to_string() const --> std::string");
    def_assign(cls, "Options");
    def_repr(cls, options_repr);
    // Rebuilt as Options() and then, field by field, its attributes set.
    def_reduce(cls, [](const Options &self) {
        // Holds every setting, also those at their default, so the rebuilt object does not depend
        // on the defaults of the process that loads it. The keys carry the underscore because the
        // attributes do.
        py::dict fields;
        Options::for_each_setting(
            [&](const char *name, auto member) { fields[py::str(std::string(name) + "_")] = self.*member; });
        // A state that is a pair makes pickle set the items of its second part with setattr, which
        // runs the property setters. A bare dict would go into the instance's __dict__ and miss
        // the C++ fields.
        return py::make_tuple(py::type::of<Options>(), py::tuple(), py::make_tuple(py::none(), fields));
    });
}

void bind_break_point(py::module_ &m) {
    auto cls = bind_class<BreakPoint>(m, "BreakPoint");
    // The constructor's keywords end in an underscore while the attributes do not, so
    // BreakPoint(mode_=1) is read back as .mode.
    cls.def(py::init<>())
        .def(py::init<int64_t, int64_t, int32_t, bool, bool>(), py::arg("read_start_"), py::arg("read_end_"),
             py::arg("mode_"), py::arg("is_reverse_"), py::arg("is_middle_"))
        .def(py::init<const BreakPoint &>())
        .def_readwrite("read_start", &BreakPoint::read_start)
        .def_readwrite("read_end", &BreakPoint::read_end)
        .def_readwrite("mode", &BreakPoint::mode)
        .def_readwrite("is_reverse", &BreakPoint::is_reverse)
        .def_readwrite("is_middle", &BreakPoint::is_middle)
        .def("to_string", &BreakPoint::to_string, "C++: cppext::BreakPoint::to_string() const --> std::string");
    def_assign(cls, "BreakPoint");
    // Uses the constructor's keywords, not the attribute names, so that the text can be evaluated
    // to an equal BreakPoint. The flags are spelled as Python's True and False.
    def_repr(cls, [](const BreakPoint &self) {
        return "BreakPoint(read_start_=" + std::to_string(self.read_start) +
               ", read_end_=" + std::to_string(self.read_end) + ", mode_=" + std::to_string(self.mode) +
               ", is_reverse_=" + (self.is_reverse ? "True" : "False") +
               ", is_middle_=" + (self.is_middle ? "True" : "False") + ")";
    });
    // The values are passed by position, so their order must stay that of the five-argument
    // constructor. start and end have the same type, as have the two flags, and a swap would go
    // unnoticed.
    def_reduce(cls, [](const BreakPoint &self) {
        return py::make_tuple(py::type::of<BreakPoint>(), py::make_tuple(self.read_start, self.read_end, self.mode,
                                                                         self.is_reverse, self.is_middle));
    });
}

void bind_seqs(py::module_ &m) {
    auto cls = bind_class<Seqs>(m, "Seqs");
    // Each number of sequences has its own constructor: with one argument seq2 is left unset,
    // which repr and pickling below keep apart from an empty second sequence.
    cls.def(py::init<>())
        .def(py::init<std::string_view>(), py::arg("seq1_"))
        .def(py::init<std::string_view, std::string_view>(), py::arg("seq1_"), py::arg("seq2_"))
        .def(py::init<const Seqs &>())
        .def_readwrite("seq1", &Seqs::seq1)
        .def_readwrite("seq2", &Seqs::seq2)
        .def("to_string", &Seqs::to_string, "C++: cppext::Seqs::to_string() const --> std::string");
    def_assign(cls, "Seqs");
    def_str(cls);
    // Tests whether seq2 is present, not whether it has text: Seqs('ACGT') has no second sequence,
    // Seqs('ACGT', '') has an empty one.
    def_repr(cls, [](const Seqs &self) {
        return "Seqs(" + python_repr(self.seq1) + (self.seq2 ? ", " + python_repr(*self.seq2) : "") + ")";
    });
    def_reduce(cls, [](const Seqs &self) -> py::tuple {
        // Calls the constructor with as many arguments as there are sequences, so that an unset
        // seq2 is still unset after unpickling.
        if (self.seq2) return py::make_tuple(py::type::of<Seqs>(), py::make_tuple(self.seq1, *self.seq2));
        return py::make_tuple(py::type::of<Seqs>(), py::make_tuple(self.seq1));
    });
}

// Open failures that the system explained: OSErrors of the matching kind that
// are also RuntimeErrors, as every open failure is.
constexpr const char *kOpenErrors = R"(
class AlignmentFileError(OSError, RuntimeError):
    """An alignment file that could not be opened, for the reason in errno and strerror;
filename names the file. Also a RuntimeError, as every open failure of the module is.
str() gives the module's message, also kept in message."""

    message: str

    def __str__(self) -> str:
        message = getattr(self, "message", None)
        return message if message is not None else OSError.__str__(self)


class AlignmentFileNotFoundError(AlignmentFileError, FileNotFoundError):
    """The alignment file does not exist."""


class AlignmentFilePermissionError(AlignmentFileError, PermissionError):
    """The alignment file may not be read."""


class AlignmentFileIsADirectoryError(AlignmentFileError, IsADirectoryError):
    """The name is a directory's."""
)";

void bind_logging_and_errors(py::module_ &m) {
    m.def("set_log_level", &cppext::set_htslib_log_level,
          "Sets how much htslib reports on its own ([E::...], [W::...] lines on standard error):\n"
          "\"off\", \"error\", \"warning\" (as when the module is imported), \"info\" or \"debug\".\n"
          "The module's own messages (CIGAR errors, \"early stopping \") are not affected.",
          py::arg("level"));
    // Run with the module's own dict as globals, so the classes become attributes of the module
    // and take its name as their __module__, which pickle needs to find them. The base class has
    // to come first in the text, as the other three derive from it.
    py::exec(kOpenErrors, m.attr("__dict__"));
}

}  // namespace

// Rescuer can be bound before the types its methods take because pybind11 looks argument types up
// when a method is called. A default argument of type Options, BreakPoint or Seqs would be
// converted at definition and would need that type bound first.
void bind_rescue_types(const ModuleGetter &module_for) {
    bind_rescuer(module_for("cppext"));
    bind_options(module_for("cppext"));
    bind_break_point(module_for("cppext"));
    bind_seqs(module_for("cppext"));
    bind_logging_and_errors(module_for("cppext"));
}

}  // namespace cppext_bindings
