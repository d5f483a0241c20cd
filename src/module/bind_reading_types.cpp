// CIGAR parsing, Region and BAM access.
#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "bindings.hpp"

#include <pybind11/stl.h>
#include "native_methods.hpp"
#include "cppext/BamReader.hpp"
#include "cppext/CigarResult.hpp"
#include "cppext/Region.hpp"

namespace cppext_bindings {

namespace {

using cppext::BamReader;
using cppext::CigarResult;
using cppext::Region;

void bind_cigar(py::module_ &m) {
    auto cls = bind_class<CigarResult>(m, "CigarResult");
    cls.def(py::init<const CigarResult &>())
        .def(py::init<>())
        .def_readwrite("lt_soft_len", &CigarResult::lt_soft_len)
        .def_readwrite("rt_soft_len", &CigarResult::rt_soft_len)
        .def_readwrite("read_match", &CigarResult::read_match)
        .def_readwrite("ref_match", &CigarResult::ref_match)
        .def_readwrite("indel_len", &CigarResult::indel_len)
        .def_readwrite("query_len", &CigarResult::query_len)
        .def_readwrite("cigartuples_without_soft", &CigarResult::cigartuples_without_soft)
        .def_readwrite("cigartuples", &CigarResult::cigartuples)
        .def("to_string", &CigarResult::to_string, "C++: cppext::CigarResult::to_string() const --> std::string")
        .def("both_soft_clipped", &CigarResult::both_soft_clipped,
             "C++: cppext::CigarResult::both_soft_clipped() const --> bool")
        .def("is_right_soft_clipped", &CigarResult::is_right_soft_clipped,
             "C++: cppext::CigarResult::is_right_soft_clipped() const --> bool")
        .def("is_left_soft_clipped", &CigarResult::is_left_soft_clipped,
             "C++: cppext::CigarResult::is_left_soft_clipped() const --> bool");
    def_assign(cls, "CigarResult");
    def_str(cls);
}

void bind_parse_cigar(py::module_ &m) {
    m.def("parseCigar", &cppext::parseCigar,
          "parse cigar string\n \n\n string of cigar\n \n\n  parseCigarResult_t\n\nC++: "
          "cppext::parseCigar(const char *) --> struct cppext::CigarResult",
          py::arg("cigar"));
}

void bind_region(py::module_ &m) {
    auto cls = bind_class<Region>(m, "Region");
    cls.def(py::init<>())
        .def(py::init<std::string_view, int64_t, int64_t>(), py::arg("chrom_"), py::arg("start_"), py::arg("end_"))
        .def(py::init<const Region &>())
        .def_readwrite("chrom", &Region::chrom)
        .def_readwrite("start", &Region::start)
        .def_readwrite("end", &Region::end)
        .def("to_string", &Region::to_string, "C++: cppext::Region::to_string() const --> std::string");
    def_assign(cls, "Region");
}

// An Iterator borrows its reader's file, record and header, so the one that
// Python gets lives in a block that also holds a share in the reader; the
// holder points at the Iterator and owns the block. (py::keep_alive is not
// used: pybind11 3.1 runs it even when the arguments failed to convert.)
struct IteratorWithReader {
    std::shared_ptr<const BamReader> reader;
    BamReader::Iterator iterator;
};

std::shared_ptr<BamReader::Iterator> held_with_reader(std::shared_ptr<const BamReader> reader,
                                                      BamReader::Iterator iterator) {
    auto block = std::make_shared<IteratorWithReader>(IteratorWithReader{std::move(reader), std::move(iterator)});
    return std::shared_ptr<BamReader::Iterator>(block, &block->iterator);
}

// The per-read hot path of a walk, as native method descriptors.
struct IteratorAccessors {
    using Iterator = BamReader::Iterator;
    static constexpr std::array<NativeMethod, 11> list{{
        {"next", &call_action<Iterator, &Iterator::next>},
        {"is_end", &call_accessor<Iterator, bool, &Iterator::is_end>},
        {"is_reverse", &call_accessor<Iterator, bool, &Iterator::is_reverse>},
        {"read_name", &call_accessor<Iterator, std::string, &Iterator::read_name>},
        {"chrom", &call_accessor<Iterator, std::string, &Iterator::chrom>},
        {"pos", &call_accessor<Iterator, long, &Iterator::pos>},
        {"end_pos", &call_accessor<Iterator, long, &Iterator::end_pos>},
        {"quality", &call_accessor<Iterator, unsigned char, &Iterator::quality>},
        {"sequence", &call_accessor<Iterator, std::string, &Iterator::sequence>},
        {"cigar_string", &call_accessor<Iterator, std::string, &Iterator::cigar_string>},
        {"cigar_length", &call_accessor<Iterator, unsigned int, &Iterator::cigar_length>},
    }};
};

void bind_bam_reader(py::module_ &m) {
    auto cls = bind_class<BamReader>(m, "BamReader");
    cls.def(py::init<>())
        .def(py::init<std::string_view>(), py::arg("bamFile"))
        .def("count", py::overload_cast<std::string_view, long, long>(&BamReader::count, py::const_),
             "count reads from bam file in terms of the position\n \n\n  chromosome name\n \n\n  start "
             "position\n \n\n  end position\n \n\n  number of reads\n\nC++: "
             "cppext::BamReader::count(class std::basic_string_view<char>, long, long) const --> int",
             py::arg("t_chrom"), py::arg("start_t"), py::arg("end_t"))
        .def("count", py::overload_cast<const Region &>(&BamReader::count, py::const_),
             "C++: cppext::BamReader::count(const struct cppext::Region &) const --> int", py::arg("region"))
        .def(
            "query",
            [](const std::shared_ptr<BamReader> &self, std::string_view chrom, long start, long end) {
                return held_with_reader(self, self->query(chrom, start, end));
            },
            "C++: cppext::BamReader::query(class std::basic_string_view<char>, long, long) const --> struct "
            "cppext::BamReader::Iterator",
            py::arg("chrom"), py::arg("start"), py::arg("end"))
        .def(
            "query",
            [](const std::shared_ptr<BamReader> &self, const Region &region) {
                return held_with_reader(self, self->query(region));
            },
            "C++: cppext::BamReader::query(const struct cppext::Region &) const --> struct "
            "cppext::BamReader::Iterator",
            py::arg("region"))
        .def("print_chroms", &BamReader::print_chroms, "C++: cppext::BamReader::print_chroms() const --> void")
        .def("set_cache_size", &BamReader::set_cache_size, kSetCacheSizeDoc, py::arg("bytes"));

    using Iterator = BamReader::Iterator;
    auto iterator = bind_class<Iterator>(cls, "Iterator");
    iterator.def(py::init<>())
        .def_readwrite("is_end_", &Iterator::is_end_)
        .def("next", &Iterator::next, "C++: cppext::BamReader::Iterator::next() --> void")
        .def("is_end", &Iterator::is_end, "C++: cppext::BamReader::Iterator::is_end() const --> bool")
        .def("is_reverse", &Iterator::is_reverse, "C++: cppext::BamReader::Iterator::is_reverse() const --> bool")
        .def("read_name", &Iterator::read_name,
             "C++: cppext::BamReader::Iterator::read_name() const --> std::string")
        .def("chrom", &Iterator::chrom, "C++: cppext::BamReader::Iterator::chrom() const --> std::string")
        .def("pos", &Iterator::pos, "C++: cppext::BamReader::Iterator::pos() const --> long")
        .def("end_pos", &Iterator::end_pos, "C++: cppext::BamReader::Iterator::end_pos() const --> long")
        .def("quality", &Iterator::quality,
             "C++: cppext::BamReader::Iterator::quality() const --> unsigned char")
        .def("sequence", &Iterator::sequence,
             "C++: cppext::BamReader::Iterator::sequence() const --> std::string")
        .def("cigar_string", &Iterator::cigar_string,
             "C++: cppext::BamReader::Iterator::cigar_string() const --> std::string")
        .def("cigar_length", &Iterator::cigar_length,
             "C++: cppext::BamReader::Iterator::cigar_length() const --> unsigned int")
        // The pointer belongs to the record: hand Python its first element, never the memory.
        .def(
            "cigar_buffer",
            [](const Iterator &self) -> std::optional<unsigned int> {
                const unsigned int *elements = self.cigar_buffer();
                if (elements == nullptr) return std::nullopt;
                return *elements;
            },
            "C++: cppext::BamReader::Iterator::cigar_buffer() const --> unsigned int *")
        .def("to_string", &Iterator::to_string,
             "C++: cppext::BamReader::Iterator::to_string() const --> std::string")
        .def("print", &Iterator::print, "C++: cppext::BamReader::Iterator::print() const --> void")
        .def("same_strand_with", &Iterator::same_strand_with,
             "C++: cppext::BamReader::Iterator::same_strand_with(bool) const --> bool", py::arg("is_reversed"))
        .def("quality_eq_than", &Iterator::quality_eq_than,
             "C++: cppext::BamReader::Iterator::quality_eq_than(int) const --> bool", py::arg("quality_"));

    install_native_methods<IteratorAccessors>(iterator);
}

}  // namespace

void bind_reading_types(const ModuleGetter &module_for) {
    bind_cigar(module_for("cppext"));
    bind_parse_cigar(module_for("cppext"));
    bind_region(module_for("cppext"));
    bind_bam_reader(module_for("cppext"));
}

}  // namespace cppext_bindings
