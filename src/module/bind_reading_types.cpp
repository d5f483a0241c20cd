// CIGAR parsing, Region and BAM access.
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <htslib/hts.h>

#include "bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>
#include "native_methods.hpp"
#include "cppext/BamReader.hpp"
#include "cppext/CigarResult.hpp"
#include "cppext/ReadColumns.hpp"
#include "cppext/Region.hpp"

namespace cppext_bindings {

namespace {

using cppext::BamReader;
using cppext::CigarResult;
using cppext::Region;

// The text parseCigar would turn into this very record, or nothing when no
// CIGAR text gives it (counters or lists changed by hand).
std::optional<std::string> cigar_text_of(const CigarResult &result) {
    // Works by a round trip: the tuples are packed as BAM elements, the record is computed anew
    // from them, and the text counts only if the derived fields agree with those stored.
    const std::vector<uint32_t> &tuples = result.cigartuples;
    // The list is flat, code then length. An odd size has a code without its length, and the loop
    // below would read past the end.
    if (tuples.size() % 2 != 0) return std::nullopt;
    std::vector<uint32_t> elements;
    std::string text;
    for (std::size_t i = 0; i < tuples.size(); i += 2) {
        const uint32_t op = tuples[i];
        const uint32_t length = tuples[i + 1];
        // A BAM element keeps the length in its upper 28 bits and the operation in its lower 4, so
        // a length above 268435455 cannot be packed. A code above BAM_CBACK has no letter in
        // BAM_CIGAR_STR.
        if (op > BAM_CBACK || length > (1u << 28) - 1) return std::nullopt;
        // A 5M packs to 5 << 4 | 0 = 80, a 10S to 10 << 4 | 4 = 164.
        elements.push_back(length << BAM_CIGAR_SHIFT | op);
        text += std::to_string(length) + BAM_CIGAR_STR[op];
    }
    const CigarResult rebuilt = cppext::cigar_result_from_elements(elements.data(), elements.size());
    // cigartuples is not compared, since the rebuilt record was made from it. A field added to
    // CigarResult belongs in this test, or the repr would hide a value of it changed by hand.
    const bool same = rebuilt.lt_soft_len == result.lt_soft_len && rebuilt.rt_soft_len == result.rt_soft_len &&
                      rebuilt.read_match == result.read_match && rebuilt.ref_match == result.ref_match &&
                      rebuilt.indel_len == result.indel_len && rebuilt.query_len == result.query_len &&
                      rebuilt.cigartuples_without_soft == result.cigartuples_without_soft;
    if (!same) return std::nullopt;
    // Without operations the text is "*", SAM's mark for an absent CIGAR.
    return text.empty() ? std::string("*") : text;
}

// The first form is an expression that gives an equal record when evaluated. A record that no
// CIGAR text produces gets the form in angle brackets, which shows its fields one by one.
std::string cigar_repr(const CigarResult &result) {
    if (const std::optional<std::string> text = cigar_text_of(result)) return "parseCigar(" + python_repr(*text) + ")";
    return "<CigarResult lt_soft_len=" + std::to_string(result.lt_soft_len) +
           " rt_soft_len=" + std::to_string(result.rt_soft_len) + " read_match=" + std::to_string(result.read_match) +
           " ref_match=" + std::to_string(result.ref_match) + " indel_len=" + std::to_string(result.indel_len) +
           " query_len=" + std::to_string(result.query_len) +
           " cigartuples_without_soft=" + python_repr(result.cigartuples_without_soft) +
           " cigartuples=" + python_repr(result.cigartuples) + ">";
}

void bind_cigar(py::module_ &m) {
    // The vectors are converted by pybind11/stl.h: reading cigartuples gives Python a new list, so
    // appending to that list leaves the record as it was. A change reaches the record when a whole
    // list is assigned to the attribute.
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
    def_repr(cls, cigar_repr);
    // Rebuilt as CigarResult() and then, field by field, its attributes set.
    def_reduce(cls, [](const CigarResult &self) {
        // The keys are the attribute names bound above, because unpickling sets the values by
        // these names. A field left out here would come back with its default value.
        py::dict fields;
        fields["lt_soft_len"] = self.lt_soft_len;
        fields["rt_soft_len"] = self.rt_soft_len;
        fields["read_match"] = self.read_match;
        fields["ref_match"] = self.ref_match;
        fields["indel_len"] = self.indel_len;
        fields["query_len"] = self.query_len;
        fields["cigartuples_without_soft"] = self.cigartuples_without_soft;
        fields["cigartuples"] = self.cigartuples;
        // The state is a pair because pickle and copy read a two-item tuple as (instance dict,
        // slot values) and set the second part with setattr. That reaches the bound properties; a
        // plain dict would be put into the instance's __dict__ instead.
        return py::make_tuple(py::type::of<CigarResult>(), py::tuple(), py::make_tuple(py::none(), fields));
    });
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
    // The values stand in the order the three-argument constructor takes them, so the text can be
    // evaluated to an equal Region.
    def_repr(cls, [](const Region &self) {
        return "Region(" + python_repr(self.chrom) + ", " + std::to_string(self.start) + ", " +
               std::to_string(self.end) + ")";
    });
    // Unlike CigarResult, a Region is rebuilt by its constructor alone, so the arguments carry the
    // whole value and no state follows.
    def_reduce(cls, [](const Region &self) {
        return py::make_tuple(py::type::of<Region>(), py::make_tuple(self.chrom, self.start, self.end));
    });
}

// An empty name means that none was given. It becomes None here, and the constructor of BamReader
// turns None back into an empty string, so a pickled reader comes back with the same names.
py::object optional_text(const std::string &text) {
    if (text.empty()) return py::none();
    return py::cast(text);
}

// The names as the module shows them: without a URL's secrets.
std::string reader_repr(const BamReader &self) {
    // The name alone does not tell whether the reader is open: one with a name may have been
    // closed, and that case gets the form in angle brackets below. Only a reader with neither a
    // name nor an open file is shown as BamReader().
    if (self.bam_file_.empty() && !self.is_open()) return "BamReader()";
    std::string arguments = python_repr(cppext::redact_url(self.bam_file_));
    if (!self.reference().empty()) arguments += ", reference=" + python_repr(cppext::redact_url(self.reference()));
    if (!self.index_file().empty()) arguments += ", index=" + python_repr(cppext::redact_url(self.index_file()));
    if (!self.is_open()) return "<BamReader " + arguments + " (closed)>";
    return "BamReader(" + arguments + ")";
}

// The tests run from the outside in: chrom(), pos() and read_name() describe a read, so they are
// asked once it is known that there is one. A read r7 at chr1, position 100, gives
// "Iterator(chr1:100 r7)".
std::string iterator_repr(const BamReader::Iterator &self) {
    // Held until the text is complete, so that its parts all describe the same read.
    const CallGuard guard = guard_reader_of(self);
    if (self.is_end()) return "Iterator(at end)";
    if (!self.has_read()) return "Iterator(no read)";
    return "Iterator(" + self.chrom() + ":" + std::to_string(self.pos()) + " " + self.read_name() + ")";
}

// An Iterator borrows its reader's file, record and header, so the one that
// Python gets lives in a block that also holds a share in the reader; the
// holder points at the Iterator and owns the block. (py::keep_alive is not
// used: pybind11 3.1 runs it even when the arguments failed to convert.)
struct IteratorWithReader {
    // The order of the two members matters: members are destroyed last to first, so the Iterator
    // goes while the reader it borrows from is still held.
    std::shared_ptr<const BamReader> reader;
    BamReader::Iterator iterator;
};

// Takes its share of the reader by value and moves it into the block. An Iterator from
// `BamReader(name).query(...)` thus stays usable after Python has dropped its own reference to the
// reader.
std::shared_ptr<BamReader::Iterator> held_with_reader(std::shared_ptr<const BamReader> reader,
                                                      BamReader::Iterator iterator) {
    auto block = std::make_shared<IteratorWithReader>(IteratorWithReader{std::move(reader), std::move(iterator)});
    // This shared_ptr constructor shares the block's count but points at the Iterator inside it.
    // The block, and with it the share in the reader, lasts until the last such pointer is gone.
    return std::shared_ptr<BamReader::Iterator>(block, &block->iterator);
}

// The texts of the current read, written straight into the str they return
// (their letters are ASCII) or decoded from the record in place.
PyObject *iterator_read_name(PyObject *self, PyObject * /*unused*/) {
    // CPython calls this function directly, with self unchecked by pybind11, so the type is tested
    // here. A null result tells Python that an exception is set.
    const BamReader::Iterator *it = bound_object<BamReader::Iterator>(self);
    if (it == nullptr) return nullptr;
    // The work runs inside guarded because a C++ exception must not travel through CPython's C
    // frames.
    return guarded([it] {
        const CallGuard guard = guard_reader_of(*it);
        // The view points at the record's own bytes, which the next step may overwrite. The
        // decoding copies them while the guard is held.
        const std::string_view name = it->read_name_view();
        // As every text of the module: bytes that are not UTF-8 become surrogate escapes.
        return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape");
    });
}

PyObject *iterator_sequence(PyObject *self, PyObject * /*unused*/) {
    const BamReader::Iterator *it = bound_object<BamReader::Iterator>(self);
    if (it == nullptr) return nullptr;
    return guarded([it]() -> PyObject * {
        const CallGuard guard = guard_reader_of(*it);
        // A maximum character of 127 gives an ASCII str with one byte a letter, whose buffer may
        // be filled as long as nobody else holds the str. Its length is fixed here, so
        // sequence_into has to write exactly sequence_length() letters.
        PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(it->sequence_length()), 127);
        if (text == nullptr) return nullptr;
        it->sequence_into(reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(text)));
        return text;
    });
}

PyObject *iterator_cigar_string(PyObject *self, PyObject * /*unused*/) {
    const BamReader::Iterator *it = bound_object<BamReader::Iterator>(self);
    if (it == nullptr) return nullptr;
    return guarded([it]() -> PyObject * {
        const CallGuard guard = guard_reader_of(*it);
        // An upper bound on the text, so many characters for each operation; the true length is
        // known only after writing.
        const std::size_t room = BamReader::Iterator::kCigarTextPerElement * it->cigar_length();
        // A bound of up to 640 characters uses this array and allocates nothing besides the str.
        // From 641 on the vector is sized and used instead; until then it stays empty.
        std::array<char, 640> local;
        std::vector<char> large;
        char *buffer = local.data();
        if (room > local.size()) {
            large.resize(room);
            buffer = large.data();
        }
        // The text goes through a buffer because a str must be created with its final length,
        // which this call returns.
        const std::size_t length = it->cigar_string_into(buffer);
        PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
        if (text == nullptr) return nullptr;
        std::memcpy(PyUnicode_1BYTE_DATA(text), buffer, length);
        return text;
    });
}

// A step of an Iterator of a remote file, which may wait on a server: with
// the GIL released, on a reading thread (reading_call), the Iterator and its
// reader kept alive by the Python object for as long as the read lasts.
// Null when the Iterator reads a local file (the step then keeps the GIL, as
// the hot path of a walk).
template <typename Step>
std::optional<decltype(std::declval<Step>()(std::declval<BamReader::Iterator &>()))> remote_step(PyObject *self,
                                                                                                 Step step) {
    // A foreign object, an Iterator without a reader and a reader of local files all give nullopt
    // below. The callers therefore check the type of self themselves before they come here.
    BamReader::Iterator *it = bound_object<BamReader::Iterator>(self);
    const BamReader *reader = it == nullptr ? nullptr : cppext::BindingAccess::reader_of(*it);
    if (reader == nullptr || !reader->reads_remotely()) return std::nullopt;
    // The share is taken from the Python object while the GIL is still held, because the cast
    // works on Python objects. It has to stay above the call that releases the GIL.
    auto held = py::cast<std::shared_ptr<BamReader::Iterator>>(py::handle(self));
    const ReaderCallWithoutGil call(*reader);
    // The closure holds a plain pointer to the Iterator and its own copy of the step. The pointer
    // stays valid through `held`, which is handed over along with it.
    return reading_call(
        *reader, held, [it, step] { return step(*it); }, it);
}

PyObject *iterator_next(PyObject *self, PyObject * /*unused*/) {
    // Checked before the remote step, whose nullopt would not tell a wrong type from a local file.
    if (bound_object<BamReader::Iterator>(self) == nullptr) return nullptr;
    return guarded([self]() -> PyObject * {
        if (!remote_step(self, [](BamReader::Iterator &it) {
                it.next();
                // next() returns nothing, but the optional needs a value to show that the remote
                // step ran; the value itself is not looked at.
                return true;
            }))
            return call_action<BamReader::Iterator, &BamReader::Iterator::next>(self, nullptr);
        // Reached after a remote step only; for a local file the result of call_action has been
        // returned above.
        Py_RETURN_NONE;
    });
}

PyObject *iterator_step(PyObject *self, PyObject * /*unused*/) {
    if (bound_object<BamReader::Iterator>(self) == nullptr) return nullptr;
    return guarded([self]() -> PyObject * {
        // Two answers in one: an empty optional means that the file is local and no step was made,
        // a false inside it that the remote step found no further read. Testing only `*more` would
        // mix them up.
        const std::optional<bool> more = remote_step(self, [](BamReader::Iterator &it) { return it.step(); });
        if (!more) return call_step<BamReader::Iterator, &BamReader::Iterator::step>(self, nullptr);
        if (!*more) {
            // The iterator protocol ends a loop by a null result with StopIteration set.
            PyErr_SetNone(PyExc_StopIteration);
            return nullptr;
        }
        // Python expects a new reference from __next__, hence the increment. Every step returns
        // the same object, so list(iterator) holds one cursor many times over; a caller that wants
        // to keep reads has to copy their values during the walk.
        Py_INCREF(self);
        return self;
    });
}

// The per-read hot path of a walk, as native method descriptors.
struct IteratorAccessors {
    using Iterator = BamReader::Iterator;
    // Each row gives the Python name, the function, the result type and the docstring. The type in
    // the third column is text, so it has to be kept in step by hand with the one the function
    // returns. Rows with a function of their own build their text in place or may wait on a
    // server; the others go through call_accessor.
    static constexpr NativeMethod list[] = {
        {"next", &iterator_next, "None", "C++: cppext::BamReader::Iterator::next() --> void"},
        {"is_end", &call_accessor<Iterator, bool, &Iterator::is_end>, "bool",
         "C++: cppext::BamReader::Iterator::is_end() const --> bool"},
        {"is_reverse", &call_accessor<Iterator, bool, &Iterator::is_reverse>, "bool",
         "C++: cppext::BamReader::Iterator::is_reverse() const --> bool"},
        {"read_name", &iterator_read_name, "str",
         "C++: cppext::BamReader::Iterator::read_name() const --> std::string"},
        {"chrom", &call_accessor<Iterator, std::string, &Iterator::chrom>, "str",
         "C++: cppext::BamReader::Iterator::chrom() const --> std::string"},
        {"pos", &call_accessor<Iterator, long, &Iterator::pos>, "int",
         "C++: cppext::BamReader::Iterator::pos() const --> long"},
        {"end_pos", &call_accessor<Iterator, long, &Iterator::end_pos>, "int",
         "C++: cppext::BamReader::Iterator::end_pos() const --> long"},
        {"quality", &call_accessor<Iterator, unsigned char, &Iterator::quality>, "int",
         "C++: cppext::BamReader::Iterator::quality() const --> unsigned char"},
        {"sequence", &iterator_sequence, "str", "C++: cppext::BamReader::Iterator::sequence() const --> std::string"},
        {"cigar_string", &iterator_cigar_string, "str",
         "C++: cppext::BamReader::Iterator::cigar_string() const --> std::string"},
        {"cigar_length", &call_accessor<Iterator, unsigned int, &Iterator::cigar_length>, "int",
         "C++: cppext::BamReader::Iterator::cigar_length() const --> unsigned int"},
    };
};

// An Iterator is its own Python iterator.
struct IteratorProtocol {
    using Iterator = BamReader::Iterator;
    // Since __iter__ gives the object itself, a second loop over the same Iterator goes on from
    // where the first one stopped and does not start the region again.
    static constexpr NativeMethod list[] = {
        {"__iter__", &call_self<Iterator>, "Self",
         "An Iterator is its own Python iterator over the reads of its region."},
        {"__next__", &iterator_step, "Self",
         "Moves to the next read (the first step hands out the read the Iterator stands on) and\n"
         "returns the Iterator itself, a cursor on that read: its accessors describe it until\n"
         "the next step. next() moves on as well; the next step then hands out the read it reached.\n"
         "Once another call has used the reader (a query, a count, a batch read), the step raises\n"
         "RuntimeError, as next() does: query the region again."},
    };
};

// ---- fetch_columns ----

using cppext::ColumnBuffer;
using cppext::ReadColumns;
using cppext::ReadField;
using cppext::ReadFields;
using cppext::TextColumn;

// A numpy array over the column's own buffer, which the array then owns.
template <typename T>
py::array numpy_column(ColumnBuffer<T> &column) {
    // Read before release(), after which the column no longer has its buffer.
    const auto size = static_cast<py::ssize_t>(column.size());
    typename ColumnBuffer<T>::Owned values = column.release();
    // The capsule is made while `values` still owns the buffer: if making it throws, the buffer is
    // freed once, by `values`. From the next line on the capsule is the sole owner, also when
    // making the array fails.
    const py::capsule owner(values.get(), [](void *buffer) { std::free(buffer); });
    T *data = values.release();
    // Passing a base object makes numpy use the memory as it stands, without a copy. Three int64
    // values give the shape {3} and the stride {8}; the buffer is freed when the last array or
    // view that refers to the capsule is gone.
    return py::array_t<T>({size}, {static_cast<py::ssize_t>(sizeof(T))}, data, owner);
}

// The texts as a list of str: names decoded as read_name() decodes them, the
// other texts (ASCII letters and digits) copied.
py::list text_list(const TextColumn &column, bool is_name) {
    // There is one more offset than there are texts, so a column without reads must still hold its
    // first offset; with an empty list the subtraction would wrap around.
    const std::size_t count = column.offsets.size() - 1;
    // The list is created at its full size with empty slots, which the loop has to fill before the
    // list reaches Python.
    py::list texts(static_cast<py::ssize_t>(count));
    const char *bytes = column.bytes.data();
    for (std::size_t i = 0; i < count; ++i) {
        const char *text = bytes + column.offsets[i];
        // With the offsets 0, 5, 9, text 0 is the 5 bytes from 0 and text 1 the 4 bytes from 5.
        const auto length = static_cast<Py_ssize_t>(column.offsets[i + 1] - column.offsets[i]);
        PyObject *value = nullptr;
        // Names may hold bytes outside ASCII and are decoded; the copying branch would be wrong
        // for them, as its str is declared to be pure ASCII.
        if (is_name) {
            value = PyUnicode_DecodeUTF8(text, length, "surrogateescape");
        } else if ((value = PyUnicode_New(length, 127)) != nullptr && length != 0) {
            // Skipped for an empty text, for which CPython hands out its one shared empty str.
            std::memcpy(PyUnicode_1BYTE_DATA(value), text, static_cast<std::size_t>(length));
        }
        // Leaving here is possible with slots still empty: the list is released, and CPython
        // accepts null slots when it frees a list.
        if (value == nullptr) throw py::error_already_set();
        // The macro takes over the reference to value, so there is no decrement, and it does not
        // release what the slot held before, which is right for a new list only.
        PyList_SET_ITEM(texts.ptr(), static_cast<Py_ssize_t>(i), value);
    }
    return texts;
}

using ColumnsDict = py::typing::Dict<py::str, py::typing::Union<py::array, py::typing::List<py::str>, py::bytes>>;

// Takes the columns by non-const reference because it empties them: numpy_column moves each buffer
// into its array, so a second call on the same columns would find nothing.
ColumnsDict columns_dict(ReadColumns &columns, bool strings_as_bytes) {
    py::dict result;
    for (const ReadField field : columns.fields.in_order()) {
        // The names are looked up by the number of the enumerator, so the table has to follow the
        // order of ReadField. data() is used as a C string, which needs names that end in a null
        // character, as literals do.
        const char *name = cppext::kReadFieldNames[static_cast<std::size_t>(field)].data();
        // There is no default branch, so a compiler that warns of unhandled enumerators can point
        // here when a field is added.
        switch (field) {
            case ReadField::pos:
                result[name] = numpy_column(columns.pos);
                break;
            case ReadField::end_pos:
                result[name] = numpy_column(columns.end_pos);
                break;
            case ReadField::mapq:
                result[name] = numpy_column(columns.mapq);
                break;
            case ReadField::is_reverse:
                result[name] = numpy_column(columns.is_reverse);
                break;
            case ReadField::flag:
                result[name] = numpy_column(columns.flag);
                break;
            case ReadField::query_length:
                result[name] = numpy_column(columns.query_length);
                break;
            case ReadField::read_name:
            case ReadField::cigar_string:
            case ReadField::sequence: {
                TextColumn &column = columns.text(field);
                if (strings_as_bytes) {
                    // The joined text is copied into the bytes object, while its offsets are
                    // handed over without a copy.
                    result[name] = py::bytes(column.bytes.data(), column.bytes.size());
                    // The key is the field's name with a suffix, for example "read_name_offsets".
                    result[(std::string(name) + "_offsets").c_str()] = numpy_column(column.offsets);
                } else {
                    result[name] = text_list(column, field == ReadField::read_name);
                }
                break;
            }
        }
    }
    return result;
}

// The match is exact: "Bytes" or an empty string raises ValueError as well.
bool strings_as_bytes(const std::string &strings_as) {
    if (strings_as == "str") return false;
    if (strings_as == "bytes") return true;
    throw py::value_error("strings_as must be 'str' or 'bytes', not " + python_repr(strings_as));
}

// Reads the columns with the GIL released, then makes their Python values.
template <typename Read>
ColumnsDict fetch_columns(const std::shared_ptr<BamReader> &reader, const Read &read,
                          const std::vector<std::string> &names, const std::string &strings_as) {
    // The field names and strings_as are both turned into their checked forms before the region is
    // read, so a wrong argument does not cost a read of the file.
    const ReadFields fields(names);
    const bool as_bytes = strings_as_bytes(strings_as);
    // Declared outside the block so that the columns outlive it. The block ends the call without
    // the GIL, and columns_dict, which creates Python objects, must run after that.
    std::optional<ReadColumns> columns;
    {
        const ReaderCallWithoutGil call(*reader);
        // The closure has its own share in the reader and its own copies of the read and the
        // fields, so the work refers to nothing in this frame.
        columns.emplace(reading_call(*reader, reader, [reader, read, fields] { return read(*reader, fields); }));
    }
    return columns_dict(*columns, as_bytes);
}

constexpr const char *kFetchColumnsDoc =
    "The fields named in `fields` of every read of the region (1-based and inclusive, as query takes\n"
    "it): a dict from field name to a column holding one value a read, in the order a walk of the\n"
    "region gives the reads. The reads are read with the GIL released; a read error raises as the\n"
    "walk does. The fields, their columns and what each value equals:\n"
    "\n"
    "  pos, end_pos                       numpy int64   Iterator.pos(), end_pos()\n"
    "  mapq                               numpy uint8   Iterator.quality()\n"
    "  is_reverse                         numpy bool    Iterator.is_reverse()\n"
    "  flag                               numpy uint16  the SAM flag\n"
    "  query_length                       numpy int32   the bases stored (0 for a read stored without)\n"
    "  read_name, cigar_string, sequence  list of str   Iterator.read_name(), cigar_string(), sequence()\n"
    "\n"
    "With strings_as=\"bytes\", each of the last three, f, comes as f: one bytes holding every value in\n"
    "turn, and f + \"_offsets\": numpy int64 of reads + 1 offsets from 0, value i at\n"
    "[offsets[i], offsets[i + 1]) (Arrow's large-string layout, which pyarrow wraps without a copy).\n"
    "A name that is no field is a ValueError.";

constexpr const char *kFetchColumnsOfRegionDoc =
    "fetch_columns(region.chrom, region.start, region.end, fields, strings_as).";

void bind_bam_reader(py::module_ &m) {
    auto cls = bind_class<BamReader>(m, "BamReader");
    cls.def(py::init<>())
        // The file, its header and its index are opened without the GIL: a
        // remote file may wait on a server that runs in this very process.
        .def(py::init([](const std::string &name, const std::optional<std::string> &reference,
                         const std::optional<std::string> &index) {
                 // None and an empty string mean the same from here on: no reference, or no index.
                 const std::string given_reference = reference.value_or(std::string());
                 const std::string given_index = index.value_or(std::string());
                 return open_unless_interrupted([&] {
                     // Whether the file is remote is decided from the three names, before anything
                     // is opened. The inner closure copies the names, so the opening does not
                     // depend on this frame.
                     return opening_call(BamReader::reads_remotely(name, given_reference, given_index),
                                         [name, given_reference, given_index] {
                                             return std::make_shared<BamReader>(name, given_reference, given_index);
                                         });
                 });
             }),
             py::arg("bamFile"), py::arg("reference") = py::none(), py::arg("index") = py::none())
        .def(
            "count",
            [](const std::shared_ptr<BamReader> &self, std::string_view chrom, long start, long end) {
                // The object lives until the lambda returns, so the whole count runs under it. The
                // arguments have been converted by then, and nothing after this line creates a
                // Python object.
                const ReaderCallWithoutGil call(*self);
                // chrom is a view into the caller's str, so the closure takes a string of its own,
                // and a share in the reader beside it.
                return reading_call(*self, self, [self, chrom = std::string(chrom), start, end] {
                    return self->count(chrom, start, end);
                });
            },
            "count reads from bam file in terms of the position\n \n\n  chromosome name\n \n\n  start "
            "position\n \n\n  end position\n \n\n  number of reads\n\nC++: "
            "cppext::BamReader::count(class std::basic_string_view<char>, long, long) const --> int",
            py::arg("t_chrom"), py::arg("start_t"), py::arg("end_t"))
        .def(
            "count",
            // A copy of the region: other threads may change the Python one meanwhile.
            [](const std::shared_ptr<BamReader> &self, const Region region) {
                const ReaderCallWithoutGil call(*self);
                return reading_call(*self, self, [self, region] { return self->count(region); });
            },
            "C++: cppext::BamReader::count(const struct cppext::Region &) const --> int", py::arg("region"))
        .def(
            "query",
            [](const std::shared_ptr<BamReader> &self, std::string_view chrom, long start, long end) {
                const ReaderCallWithoutGil call(*self);
                // The Iterator is moved straight into a block that keeps the reader alive. This
                // touches no Python object, so it may run before the GIL is back; pybind11 wraps
                // the holder after the lambda has returned.
                return held_with_reader(self, reading_call(*self, self, [self, chrom = std::string(chrom), start, end] {
                                            return self->query(chrom, start, end);
                                        }));
            },
            "C++: cppext::BamReader::query(class std::basic_string_view<char>, long, long) const --> struct "
            "cppext::BamReader::Iterator",
            py::arg("chrom"), py::arg("start"), py::arg("end"))
        .def(
            "query",
            [](const std::shared_ptr<BamReader> &self, const Region region) {
                const ReaderCallWithoutGil call(*self);
                return held_with_reader(self,
                                        reading_call(*self, self, [self, region] { return self->query(region); }));
            },
            "C++: cppext::BamReader::query(const struct cppext::Region &) const --> struct "
            "cppext::BamReader::Iterator",
            py::arg("region"))
        .def(
            "fetch_columns",
            [](const std::shared_ptr<BamReader> &self, std::string_view chrom, long start, long end,
               const std::vector<std::string> &fields, const std::string &strings_as) {
                // The two overloads differ only in how they name the region, which this closure
                // carries. The checks of the arguments, the release of the GIL and the making of
                // the dict are shared in the template.
                return fetch_columns(
                    self,
                    [chrom = std::string(chrom), start, end](const BamReader &reader, const ReadFields &wanted) {
                        return reader.fetch_columns(chrom, start, end, wanted);
                    },
                    fields, strings_as);
            },
            kFetchColumnsDoc, py::arg("chrom"), py::arg("start"), py::arg("end"), py::arg("fields"),
            py::arg("strings_as") = "str")
        .def(
            "fetch_columns",
            // A copy of the region: other threads may change the Python one meanwhile.
            [](const std::shared_ptr<BamReader> &self, const Region region, const std::vector<std::string> &fields,
               const std::string &strings_as) {
                return fetch_columns(
                    self,
                    [region](const BamReader &reader, const ReadFields &wanted) {
                        return reader.fetch_columns(region, wanted);
                    },
                    fields, strings_as);
            },
            kFetchColumnsOfRegionDoc, py::arg("region"), py::arg("fields"), py::arg("strings_as") = "str")
        .def(
            "print_chroms",
            [](const BamReader &self) {
                const CallGuard guard(call_lock(self));
                self.print_chroms();
            },
            "C++: cppext::BamReader::print_chroms() const --> void")
        .def(
            "set_cache_size",
            [](BamReader &self, std::size_t bytes) {
                // Taken before the setting is changed, with the same lock that close() and the
                // header properties below use for this reader.
                const CallGuard guard(call_lock(self));
                self.set_cache_size(bytes);
            },
            kSetCacheSizeDoc, py::arg("bytes"))
        .def_property_readonly(
            "references",
            [](const BamReader &self) -> py::typing::Tuple<py::str, py::ellipsis> {
                const CallGuard guard(call_lock(self));
                // The vector becomes a list and then a tuple, a copy that keeps its names after
                // the reader is closed.
                return py::tuple(py::cast(self.references()));
            },
            "The reference names of the file's header, in header order (a tuple; empty without a file\n"
            "and once closed). A name that is not there names no reference: its queries find no reads.")
        .def_property_readonly(
            "lengths",
            [](const BamReader &self) -> py::typing::Tuple<py::int_, py::ellipsis> {
                const CallGuard guard(call_lock(self));
                // The entry at i belongs to the name at i of references, so the two tuples can be
                // zipped. Each access builds a new tuple, which is worth keeping outside a loop.
                return py::tuple(py::cast(self.lengths()));
            },
            "The lengths of the references, in the order of references.");
    def_context_manager(
        cls,
        [](BamReader &self) {
            // Closing takes the reader's lock first, as the calls above do, so that the file is
            // not closed in the middle of one of them.
            const CallGuard guard(call_lock(self));
            self.close();
        },
        "Closes the file and releases its index: the reader then behaves as BamReader() does\n"
        "(queries give an Iterator at its end, counts 0, no references), and its Iterators\n"
        "end at their next step. Closing again does nothing. `with BamReader(name) as reader:`\n"
        "closes it at the end of the block.");
    def_repr(cls, reader_repr);
    // Pickled by its names from the root (so that another working directory
    // opens the same file); unpickling opens the file.
    def_reduce(cls, [](const BamReader &self) -> py::tuple {
        // A reader without a name has no file to open again and is rebuilt by the constructor
        // without arguments.
        if (self.bam_file_.empty()) return py::make_tuple(py::type::of<BamReader>(), py::tuple());
        // The arguments follow the order of the constructor: file, reference, index. Whether the
        // reader was closed is not recorded, so a closed reader that still has its name comes back
        // open.
        return py::make_tuple(py::type::of<BamReader>(),
                              py::make_tuple(self.absolute_file(), optional_text(self.absolute_reference()),
                                             optional_text(self.absolute_index())));
    });

    using Iterator = BamReader::Iterator;
    // Bound inside the class BamReader, so Python finds it as BamReader.Iterator.
    auto iterator = bind_class<Iterator>(cls, "Iterator");
    iterator.def(py::init<>()).def_readwrite("is_end_", &Iterator::is_end_);
    def_native_methods<IteratorAccessors>(iterator);
    iterator
        // The pointer belongs to the record: hand Python its first element, never the memory.
        .def(
            "cigar_buffer",
            [](const Iterator &self) -> std::optional<unsigned int> {
                const CallGuard guard = guard_reader_of(self);
                // The element is read while the guard is held, since the pointer leads into the
                // record that a step replaces. A null pointer becomes None. For a read whose CIGAR
                // starts with 100M the value is 100 << 4 | 0 = 1600.
                const unsigned int *elements = self.cigar_buffer();
                if (elements == nullptr) return std::nullopt;
                return *elements;
            },
            "C++: cppext::BamReader::Iterator::cigar_buffer() const --> unsigned int *")
        .def(
            "to_string",
            [](const Iterator &self) {
                // The guard is taken here, as in the methods that follow, because the record
                // belongs to the reader: another Iterator or call on the same reader could change
                // it while the text is being made.
                const CallGuard guard = guard_reader_of(self);
                return self.to_string();
            },
            "C++: cppext::BamReader::Iterator::to_string() const --> std::string")
        .def(
            "print",
            [](const Iterator &self) {
                const CallGuard guard = guard_reader_of(self);
                self.print();
            },
            "C++: cppext::BamReader::Iterator::print() const --> void")
        .def(
            "same_strand_with",
            [](const Iterator &self, bool is_reversed) {
                const CallGuard guard = guard_reader_of(self);
                return self.same_strand_with(is_reversed);
            },
            "C++: cppext::BamReader::Iterator::same_strand_with(bool) const --> bool", py::arg("is_reversed"))
        .def(
            "quality_eq_than",
            [](const Iterator &self, int quality) {
                const CallGuard guard = guard_reader_of(self);
                return self.quality_eq_than(quality);
            },
            "C++: cppext::BamReader::Iterator::quality_eq_than(int) const --> bool", py::arg("quality_"));
    def_native_methods<IteratorProtocol>(iterator);
    def_repr(iterator, iterator_repr);
    refuse_pickling(iterator,
                    "cannot pickle 'BamReader.Iterator' object: it stands on a read of its reader's "
                    "open file; pickle the BamReader and query the region again");
}

// Which htslib reads the files: the system's for a source build, the bundled
// one for the manylinux wheel.
void bind_htslib_version(py::module_ &m) {
    // Asks the library loaded at run time, which may differ from the headers the module was
    // compiled with. The C string is copied into a std::string for the conversion to str.
    m.def(
        "htslib_version", [] { return std::string(hts_version()); },
        "The version of the htslib the module runs on, as htslib's hts_version() gives it (for example "
        "\"1.16\").");
    m.def("redact_url", &cppext::redact_url, py::arg("name"),
          "The name as the module shows it in messages, reprs and an error's filename: a URL's user and password "
          "become \"***\", and so does every value of its query (the keys stay), in both halves of a "
          "\"file##idx##index\" name; any other name is returned unchanged.");
    m.def(
        "remote_checks",
        []() -> py::typing::Dict<py::str, py::object> {
            const cppext::RemoteChecks checks = cppext::remote_checks();
            py::dict result;
            // Both branches are wrapped in py::object because the conditional operator needs one
            // common type for a tuple and None.
            result["stall_limit"] =
                checks.stall_limit ? py::object(py::make_tuple(checks.stall_limit->first, checks.stall_limit->second))
                                   : py::object(py::none());
            result["detects_changes"] = checks.detects_changes;
            result["refuses_https_downgrade"] = checks.refuses_https_downgrade;
            result["detailed_tls_reasons"] = checks.detailed_tls_reasons;
            return result;
        },
        "What the htslib the module runs on checks of remote files, as a dict: \"stall_limit\", (bytes a\n"
        "second, seconds) below which a transfer fails after those seconds (the wheel: (1024, 60), or what\n"
        "HTS_LOW_SPEED_LIMIT and HTS_LOW_SPEED_TIME set), None where the module cannot tell (a system\n"
        "htslib keeps its own); \"detects_changes\", whether a read fails (AlignmentFileError) when the\n"
        "remote file changed since it was opened; \"refuses_https_downgrade\", whether a redirect from\n"
        "https:// to http:// is refused; \"detailed_tls_reasons\", whether a certificate refused is named\n"
        "by libcurl's own reason. All True (and the limit known) for the wheel, False for a source build.");
    m.def("uses_own_region_step", &cppext::uses_own_region_step,
          "Whether walks of BAM regions take the module's own step (records read in place, blocks kept between "
          "queries) rather than htslib's sam_itr_next: True on the htslib releases that step was checked with "
          "(1.16, 1.21 and 1.24), False on any other, where htslib's own step gives the same reads more slowly.");
}

}  // namespace

namespace {

// An OSError of the kind that matches the error, that is also a RuntimeError.
void raise_open_error(const cppext::OpenError &error) {
    // The value is compared with errno constants, so the error's code has to carry an errno
    // number.
    const int code = error.code().value();
    // The special kinds are tested one after another and any other code falls through to
    // AlignmentFileError. ENOENT gives AlignmentFileNotFoundError, for instance, while EIO gives
    // the general class.
    const char *kind = code == ENOENT                      ? "AlignmentFileNotFoundError"
                       : (code == EACCES || code == EPERM) ? "AlignmentFilePermissionError"
                       : code == EISDIR                    ? "AlignmentFileIsADirectoryError"
                                                           : "AlignmentFileError";
    // The class is looked up by name when the error is raised, so these names must exist in the
    // submodule by then. If one is missing, attr() throws and the lookup error takes the place of
    // the open error.
    const py::object cls = py::module_::import("_cppext").attr("cppext").attr(kind);
    // Called as OSError is, with number, text and file name, which fills errno, strerror and
    // filename.
    py::object raised = cls(code, std::strerror(code), error.file_name);
    // The text of an OSError is built from its number and file name, so the fuller message of the
    // C++ error is kept in an attribute of its own.
    raised.attr("message") = error.what();
    // PyErr_SetObject takes references of its own, so the two local objects may be released on
    // return.
    PyErr_SetObject(cls.ptr(), raised.ptr());
}

}  // namespace

void register_open_errors() {
    // pybind11 asks its translators in turn, the latest registered first. An exception that is not
    // an OpenError leaves this lambda again and goes on to the next translator.
    py::register_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) std::rethrow_exception(pending);
        } catch (const cppext::OpenError &error) {
            // Returning normally after this tells pybind11 that the Python error is set and the
            // exception dealt with.
            raise_open_error(error);
        }
    });
}

void bind_reading_types(const ModuleGetter &module_for) {
    // The order shows in the docstrings: pybind11 writes a signature when a function is bound, and
    // a class not yet registered appears there under its C++ name. CigarResult therefore comes
    // before parseCigar, and Region before the reader whose overloads take it.
    bind_cigar(module_for("cppext"));
    bind_parse_cigar(module_for("cppext"));
    bind_region(module_for("cppext"));
    bind_bam_reader(module_for("cppext"));
    bind_htslib_version(module_for("cppext"));
}

}  // namespace cppext_bindings
