// Rescuer and the records it reads: Options, BreakPoint and Seqs.
#include <string_view>

#include "bindings.hpp"

#include <pybind11/stl.h>
#include "cppext/BreakPoint.hpp"
#include "cppext/Options.hpp"
#include "cppext/Rescuer.hpp"
#include "cppext/Seqs.hpp"

namespace cppext_bindings {

namespace {

using cppext::BreakPoint;
using cppext::Options;
using cppext::Rescuer;
using cppext::Seqs;

void bind_rescuer(py::module_ &m) {
    auto cls = bind_class<Rescuer>(m, "Rescuer");
    cls.def(py::init<const Options &>(), py::arg("t_options"))
        .def("to_string", &Rescuer::to_string, "C++: cppext::Rescuer::to_string() const --> std::string")
        .def("calculate_sr", &Rescuer::calculate_sr,
             "calculate number of sr for every node\n \n\n info including chrom, start, end\n \n\n  mode of "
             "node\n \n\n current query names\n \n\n query names list\n \n\n number of sr\n\nC++: "
             "cppext::Rescuer::calculate_sr(const struct cppext::Region &, const struct cppext::BreakPoint &, "
             "class std::vector<std::string > &, const class std::vector<unsigned int> &) const --> int",
             py::arg("region"), py::arg("break_point"), py::arg("current_query_name"),
             py::arg("cigartuples_without_soft"))
        .def("count_reads", &Rescuer::count_reads,
             "calculate number of read for a position\n \n\n chromosome\n \n\n start position 0-based\n \n\n  "
             "end position\n \n\n number of read\n\nC++: cppext::Rescuer::count_reads(const std::string &, "
             "long, long) const --> int",
             py::arg("t_chrom"), py::arg("t_start"), py::arg("t_end"))
        .def("check_rescue", &Rescuer::check_rescue,
             "check if two read sequence need to be aligned or not\n \n\n query sequence\n \n\n target "
             "sequence\n \n\n true if need to be aligned\n\nC++: cppext::Rescuer::check_rescue(const struct "
             "cppext::Seqs &, const struct cppext::Seqs &) const --> bool",
             py::arg("query"), py::arg("target"))
        .def("check_identity", &Rescuer::check_identity,
             "C++: cppext::Rescuer::check_identity(class std::basic_string_view<char>, class "
             "std::basic_string_view<char>, double) const --> bool",
             py::arg("query"), py::arg("target"), py::arg("threshold"))
        .def("check_rescue_condition", &Rescuer::check_rescue_condition,
             "C++: cppext::Rescuer::check_rescue_condition(class std::basic_string_view<char>, class "
             "std::basic_string_view<char>) const --> bool",
             py::arg("query"), py::arg("target"))
        .def("calculate_identity", &Rescuer::calculate_identity,
             "query sequence\n \n\n  target sequence\n \n\n the identity of query\n\nC++: "
             "cppext::Rescuer::calculate_identity(class std::basic_string_view<char>, class "
             "std::basic_string_view<char>) const --> class std::optional<double>",
             py::arg("query"), py::arg("target"))
        .def("reset_names_list", &Rescuer::reset_names_list,
             "reset name list\n \n\n\n     \n\nC++: cppext::Rescuer::reset_names_list(const class "
             "std::vector<std::string > &) const --> void",
             py::arg("t_names_list"))
        .def("get_align_sequences", &Rescuer::get_align_sequences,
             "C++: cppext::Rescuer::get_align_sequences(const struct cppext::BamReader::Iterator &, const "
             "struct cppext::BreakPoint &, const struct cppext::CigarResult &) const --> class "
             "std::optional<struct cppext::Seqs>",
             py::arg("iterator"), py::arg("break_point"), py::arg("cigar_result"))
        .def("set_cache_size", &Rescuer::set_cache_size, kSetCacheSizeDoc, py::arg("bytes"))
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
}

}  // namespace

void bind_rescue_types(const ModuleGetter &module_for) {
    bind_rescuer(module_for("cppext"));
    bind_options(module_for("cppext"));
    bind_break_point(module_for("cppext"));
    bind_seqs(module_for("cppext"));
}

}  // namespace cppext_bindings
