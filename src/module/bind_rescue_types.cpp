// Rescuer and the records it reads: Options, BreakPoint and Seqs.
#include <cmath>
#include <cstring>
#include <array>
#include <mutex>
#include <string_view>
#include <tuple>

#include "bindings.hpp"
#include "native_methods.hpp"

#include <pybind11/eval.h>
#include <pybind11/stl.h>
#include "cppext/BreakPoint.hpp"
#include "cppext/Options.hpp"
#include "cppext/Rescuer.hpp"
#include "cppext/Seqs.hpp"

namespace cppext_bindings {

namespace {

using cppext::BreakPoint;
using cppext::Region;
using cppext::Options;
using cppext::Rescuer;
using cppext::Seqs;

std::string float_repr(double value) {
    // nan and inf are not names Python knows; their float() forms are.
    if (!std::isfinite(value)) return "float(" + python_repr(python_repr(value)) + ")";
    return python_repr(value);
}

// The builder calls that make these options from Options(): the settings that
// differ from a default Options, in the order of its fields.
std::string options_repr(const Options &options) {
    const Options defaults;
    std::string text = "Options()";
    if (options.file_ != defaults.file_) text += ".file(" + python_repr(options.file_) + ")";
    if (options.mapq_ != defaults.mapq_) text += ".mapq(" + std::to_string(options.mapq_) + ")";
    if (options.soft_len_ != defaults.soft_len_) text += ".soft_len(" + std::to_string(options.soft_len_) + ")";
    if (options.mismatch_ != defaults.mismatch_) text += ".mismatch(" + std::to_string(options.mismatch_) + ")";
    // Compared as bits: -0.0 and nan are settings too.
    if (std::memcmp(&options.identity_, &defaults.identity_, sizeof(double)) != 0)
        text += ".identity(" + float_repr(options.identity_) + ")";
    if (options.min_seq_align_len_ != defaults.min_seq_align_len_)
        text += ".min_seq_align_len(" + std::to_string(options.min_seq_align_len_) + ")";
    if (options.average_read_depth_)
        text += ".average_read_depth(" + std::to_string(*options.average_read_depth_) + ")";
    return text;
}


// A Rescuer's lock, for one call. A call that holds the GIL waits for it with
// the GIL released, so that a thread in a long call (calculate_sr_many) never
// stalls the interpreter; calls that release the GIL take it after that.
std::unique_lock<std::mutex> lock_rescuer(const Rescuer &rescuer) {
    std::unique_lock<std::mutex> lock(rescuer.mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        const py::gil_scoped_release released;
        lock.lock();
    }
    return lock;
}

// A method of Rescuer that keeps the GIL, called under the Rescuer's lock.
template <typename Result, typename... Args>
auto under_lock(Result (Rescuer::*method)(Args...) const) {
    return [method](const Rescuer &self, Args... args) -> Result {
        const auto lock = lock_rescuer(self);
        return (self.*method)(std::forward<Args>(args)...);
    };
}

// The names list of an unpickled Rescuer.
PyObject *restore_names_list(PyObject *self, PyObject *names_list) {
    const Rescuer *rescuer = bound_object<Rescuer>(self);
    if (rescuer == nullptr) return nullptr;
    return guarded([rescuer, names_list] {
        const auto names = py::cast<std::vector<std::string>>(py::handle(names_list));
        const auto lock = lock_rescuer(*rescuer);
        rescuer->reset_names_list(names);
        Py_RETURN_NONE;
    });
}

using NodeArguments = std::tuple<Region, BreakPoint, std::vector<std::string>, std::vector<unsigned int>>;

struct RescuerState {
    static constexpr std::array<NativeMethod, 1> list{{{"__setstate__", &restore_names_list, METH_O}}};
};

void bind_rescuer(py::module_ &m) {
    auto cls = bind_class<Rescuer>(m, "Rescuer");
    cls.def(py::init([](const Options &options) { return open_with<Rescuer>(options.file_, options); }),
            py::arg("t_options"))
        .def("to_string", &Rescuer::to_string, "C++: cppext::Rescuer::to_string() const --> std::string")
        // The arguments are copies (Region and BreakPoint too), so that other
        // Python threads cannot change them while the GIL is released.
        .def(
            "calculate_sr",
            [](const Rescuer &self, const Region region, const BreakPoint break_point,
               std::vector<std::string> current_query_name, const std::vector<unsigned int> &cigartuples_without_soft) {
                const py::gil_scoped_release released;
                const std::lock_guard<std::mutex> lock(self.mutex_);
                return self.calculate_sr(region, break_point, current_query_name, cigartuples_without_soft);
            },
             "calculate number of sr for every node\n \n\n info including chrom, start, end\n \n\n  mode of "
             "node\n \n\n current query names\n \n\n query names list\n \n\n number of sr\n\nC++: "
             "cppext::Rescuer::calculate_sr(const struct cppext::Region &, const struct cppext::BreakPoint &, "
             "class std::vector<std::string > &, const class std::vector<unsigned int> &) const --> int",
             py::arg("region"), py::arg("break_point"), py::arg("current_query_name"),
             py::arg("cigartuples_without_soft"))
        .def(
            "count_reads",
            [](const Rescuer &self, const std::string &chrom, long start, long end) {
                const py::gil_scoped_release released;
                const std::lock_guard<std::mutex> lock(self.mutex_);
                return self.count_reads(chrom, start, end);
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
        .def("get_align_sequences", &Rescuer::get_align_sequences,
             "C++: cppext::Rescuer::get_align_sequences(const struct cppext::BamReader::Iterator &, const "
             "struct cppext::BreakPoint &, const struct cppext::CigarResult &) const --> class "
             "std::optional<struct cppext::Seqs>",
             py::arg("iterator"), py::arg("break_point"), py::arg("cigar_result"))
        .def(
            "set_cache_size",
            [](Rescuer &self, std::size_t bytes) {
                const auto lock = lock_rescuer(self);
                self.set_cache_size(bytes);
            },
            kSetCacheSizeDoc, py::arg("bytes"))
        .def(
            "calculate_sr_many",
            [](const Rescuer &self, std::vector<NodeArguments> nodes, unsigned int threads) {
                std::vector<Rescuer::Node> calls;
                calls.reserve(nodes.size());
                for (auto &[region, break_point, names, tuples] : nodes)
                    calls.push_back({region, break_point, std::move(names), std::move(tuples)});
                const py::gil_scoped_release released;
                const std::lock_guard<std::mutex> lock(self.mutex_);
                return self.calculate_sr_many(calls, threads);
            },
            "The results of calculate_sr(*node) for each node in order, as if the calls were made one after\n"
            "another: the same counts, the names list left as those calls would leave it (the same names in\n"
            "the same order), and their \"early stopping \" lines, written once every node is counted. A node\n"
            "is (region, break_point, current_query_name, cigartuples_without_soft).\n"
            "\n"
            "The regions are walked on `threads` threads (0: the processors this process may use), each\n"
            "through a reader of its own (opened on the first call and kept), without the GIL; the rescues\n"
            "are then applied node by node. An error in any node is raised once every thread has stopped,\n"
            "and leaves the names list as it was.",
            py::arg("nodes"), py::arg("threads") = 0)
        .def_static("get_align_seq_len", &Rescuer::get_align_seq_len,
                    "C++: cppext::Rescuer::get_align_seq_len(unsigned int, unsigned int) --> class "
                    "std::optional<int>",
                    py::arg("seq_size"), py::arg("min_align_len"))
        .def_static("check_read_pos", &Rescuer::check_read_pos,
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
            const auto lock = lock_rescuer(self);
            self.close();
        },
        "Closes the Rescuer's file (as BamReader.close): read counts and split-read counts then\n"
        "find no reads; the settings and the names list stay. Closing again does nothing.");
    def_repr(cls, [](const Rescuer &self) {
        const auto lock = lock_rescuer(self);
        const std::string text = "Rescuer(" + options_repr(self.options()) + ")";
        return self.reader_.is_open() ? text : "<" + text + " (closed)>";
    });
    // Pickled by its options (so by its file name) and its names list;
    // unpickling opens the file.
    def_reduce(cls, [](const Rescuer &self) {
        const auto lock = lock_rescuer(self);
        return py::make_tuple(py::type::of<Rescuer>(), py::make_tuple(self.options()), self.names_list_);
    });
    cls.def("__setstate__", [](const Rescuer &, const std::vector<std::string> &) {},
            "Replaces the names list (as reset_names_list does); pickle calls it when it rebuilds a Rescuer.");
    install_native_methods<RescuerState>(cls);
}

void bind_options(py::module_ &m) {
    auto cls = bind_class<Options>(m, "Options");
    cls.def(py::init<>())
        .def(py::init<const Options &>())
        .def_readwrite("file_", &Options::file_)
        .def_readwrite("mapq_", &Options::mapq_)
        .def_readwrite("soft_len_", &Options::soft_len_)
        .def_readwrite("mismatch_", &Options::mismatch_)
        .def_readwrite("identity_", &Options::identity_)
        .def_readwrite("min_seq_align_len_", &Options::min_seq_align_len_)
        .def_readwrite("average_read_depth_", &Options::average_read_depth_)
        .def("file", &Options::file,
             "C++: cppext::Options::file(class std::basic_string_view<char>) --> struct cppext::Options &",
             py::return_value_policy::automatic, py::arg("file"))
        .def("mapq", &Options::mapq, "C++: cppext::Options::mapq(int) --> struct cppext::Options &",
             py::return_value_policy::automatic, py::arg("mapq"))
        .def("soft_len", &Options::soft_len, "C++: cppext::Options::soft_len(int) --> struct cppext::Options &",
             py::return_value_policy::automatic, py::arg("soft_len"))
        .def("mismatch", &Options::mismatch, "C++: cppext::Options::mismatch(int) --> struct cppext::Options &",
             py::return_value_policy::automatic, py::arg("mismatch"))
        .def("identity", &Options::identity,
             "C++: cppext::Options::identity(double) --> struct cppext::Options &",
             py::return_value_policy::automatic, py::arg("identity"))
        .def("min_seq_align_len", &Options::min_seq_align_len,
             "C++: cppext::Options::min_seq_align_len(int) --> struct cppext::Options &",
             py::return_value_policy::automatic, py::arg("min_seq_align_len"))
        .def("average_read_depth", &Options::average_read_depth,
             "C++: cppext::Options::average_read_depth(int) --> struct cppext::Options &",
             py::return_value_policy::automatic, py::arg("average_read_depth"))
        .def("to_string", &Options::to_string, "C++: cppext::Options::to_string() const --> std::string");
    def_assign(cls, "Options");
    def_repr(cls, options_repr);
    // Rebuilt as Options() and then, field by field, its attributes set.
    def_reduce(cls, [](const Options &self) {
        py::dict fields;
        fields["file_"] = self.file_;
        fields["mapq_"] = self.mapq_;
        fields["soft_len_"] = self.soft_len_;
        fields["mismatch_"] = self.mismatch_;
        fields["identity_"] = self.identity_;
        fields["min_seq_align_len_"] = self.min_seq_align_len_;
        fields["average_read_depth_"] = self.average_read_depth_;
        return py::make_tuple(py::type::of<Options>(), py::tuple(), py::make_tuple(py::none(), fields));
    });
}

void bind_break_point(py::module_ &m) {
    auto cls = bind_class<BreakPoint>(m, "BreakPoint");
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
    def_repr(cls, [](const BreakPoint &self) {
        return "BreakPoint(read_start_=" + std::to_string(self.read_start) + ", read_end_=" +
               std::to_string(self.read_end) + ", mode_=" + std::to_string(self.mode) +
               ", is_reverse_=" + (self.is_reverse ? "True" : "False") +
               ", is_middle_=" + (self.is_middle ? "True" : "False") + ")";
    });
    def_reduce(cls, [](const BreakPoint &self) {
        return py::make_tuple(py::type::of<BreakPoint>(), py::make_tuple(self.read_start, self.read_end, self.mode,
                                                                          self.is_reverse, self.is_middle));
    });
}

void bind_seqs(py::module_ &m) {
    auto cls = bind_class<Seqs>(m, "Seqs");
    cls.def(py::init<>())
        .def(py::init<std::string_view>(), py::arg("seq1_"))
        .def(py::init<std::string_view, std::string_view>(), py::arg("seq1_"), py::arg("seq2_"))
        .def(py::init<const Seqs &>())
        .def_readwrite("seq1", &Seqs::seq1)
        .def_readwrite("seq2", &Seqs::seq2)
        .def("to_string", &Seqs::to_string, "C++: cppext::Seqs::to_string() const --> std::string");
    def_assign(cls, "Seqs");
    def_str(cls);
    def_repr(cls, [](const Seqs &self) {
        return "Seqs(" + python_repr(self.seq1) + (self.seq2 ? ", " + python_repr(*self.seq2) : "") + ")";
    });
    def_reduce(cls, [](const Seqs &self) -> py::tuple {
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
    py::exec(kOpenErrors, m.attr("__dict__"));
}

}  // namespace

void bind_rescue_types(const ModuleGetter &module_for) {
    bind_rescuer(module_for("cppext"));
    bind_options(module_for("cppext"));
    bind_break_point(module_for("cppext"));
    bind_seqs(module_for("cppext"));
    bind_logging_and_errors(module_for("cppext"));
}

}  // namespace cppext_bindings
