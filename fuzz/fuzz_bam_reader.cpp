// Arbitrary bytes opened as an alignment file: counted, walked with every
// Iterator accessor, read in batch (every field against the accessors), and
// handed to calculate_sr with nodes taken from the file's own first reads.
//
// Input: one byte choosing how the file is laid down, one byte of settings,
// then the payload.
//   layout 0: the payload is the file as it is; an index is built if htslib can.
//   layout 1: the payload is wrapped in BGZF (so it is the decompressed BAM
//             stream, or SAM text) and indexed by htslib.
//   layout 2: wrapped in BGZF like 1, but given the fixed index of another,
//             valid BAM file, whose offsets do not match the payload.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cppext/BamReader.hpp"
#include "cppext/BreakPoint.hpp"
#include "cppext/CigarResult.hpp"
#include "cppext/Options.hpp"
#include "cppext/ReadColumns.hpp"
#include "cppext/Region.hpp"
#include "cppext/Rescuer.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr int kMaxSteps = 20000;   // per walk; a fuzzed file cannot hold more reads than this
constexpr int kMaxReferences = 4;  // references of the header that are queried
constexpr std::size_t kMaxNodeReads = 3;

std::string fixed_index;
std::string payload_path;

const char kTemplateSam[] =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:chr1\tLN:5000\n"
    "@SQ\tSN:chr2\tLN:5000\n"
    "n1\t0\tchr1\t100\t60\t20M10S\t*\t0\t0\tACGTACGTACGTACGTACGTTTGACCATGA\t*\n"
    "c1\t0\tchr1\t102\t60\t18M12S\t*\t0\t0\tGTACGTACGTACGTACGTTTGACCATGACC\t*\n"
    "n2\t16\tchr1\t400\t60\t10S20M\t*\t0\t0\tGGATCCTTAAACGTACGTACGTACGTACGT\t*\n"
    "c2\t16\tchr1\t402\t60\t12S18M\t*\t0\t0\tCAGGATCCTTAAACGTACGTACGTACGTAC\t*\n"
    "s1\t0\tchr2\t50\t30\t10M100N10M5S\t*\t0\t0\tACGTACGTACACGTACGTACGGGGG\t*\n";

void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Built on the template file; only its settings matter to the selection.
std::unique_ptr<cppext::Rescuer> template_rescuer;

// Sequence selection and read filters on every read, unfiltered: a stored
// sequence shorter than its CIGAR may raise std::out_of_range, nothing else.
void select_sequences(const cppext::BamReader::Iterator &it, const cppext::CigarResult &cigar) {
    for (const int32_t mode : {1, 2, 3}) {
        const cppext::BreakPoint node(it.pos(), it.end_pos(), mode, it.is_reverse(), mode == 3);
        (void)cppext::Rescuer::check_read_pos(it, cigar, node);
        try {
            const std::optional<cppext::Seqs> seqs = template_rescuer->get_align_sequences(it, node, cigar);
            if (seqs) check(seqs->seq1.size() <= 100, "an aligned clip is at most 100 bases");
        } catch (const std::out_of_range &) {
        }
    }
    (void)cppext::Rescuer::check_if_same_isform(cigar.cigartuples_without_soft, cigar.cigartuples);
}

struct FirstRead {
    bool found = false;
    long pos = 0;
    long end_pos = 0;
    bool is_reverse = false;
    std::vector<unsigned int> cigartuples_without_soft;
};

constexpr int kTooManySteps = -1;
constexpr int kReadError = -2;

// Walks one region with every accessor; returns the number of reads, or
// kTooManySteps when the walk was cut short, or kReadError.
int walk_from(cppext::BamReader::Iterator &it, std::vector<std::string> &names, FirstRead &first, bool every_name) {
    int steps = 0;
    for (; !it.is_end(); it.next()) {
        if (++steps > kMaxSteps) return -1;
        const std::string name = it.read_name();
        if (every_name) names.push_back(name);
        (void)it.chrom();
        const long pos = it.pos();
        const long end_pos = it.end_pos();
        (void)it.quality();
        (void)it.same_strand_with(true);
        (void)it.quality_eq_than(20);
        const std::string bases = it.sequence();
        const std::string cigar = it.cigar_string();
        const unsigned int n_cigar = it.cigar_length();
        const unsigned int *elements = it.cigar_buffer();
        check((elements == nullptr) == (n_cigar == 0), "cigar_buffer is null exactly without elements");
        uint64_t sum = 0;
        for (unsigned int i = 0; i < n_cigar; ++i) sum += elements[i];
        (void)sum;
        check(bases.size() == static_cast<std::size_t>(it.record_->core.l_qseq > 0 ? it.record_->core.l_qseq : 0),
              "sequence has the stored length");
        (void)it.to_string();
        it.print();

        const cppext::CigarResult parsed = cppext::cigar_result_from_elements(elements, n_cigar);
        if (cigar.find('?') == std::string::npos) {
            const cppext::CigarResult reparsed = cppext::parseCigar(cigar.c_str());
            check(n_cigar == 0 || reparsed.cigartuples == parsed.cigartuples, "cigar text parses back");
        }
        // Every other read is a node read, so that the reads between them are candidates.
        if (!every_name && names.size() < kMaxNodeReads && !name.empty() && steps % 2 == 1) names.push_back(name);
        select_sequences(it, parsed);
        if (!first.found) {
            first = {true, pos, end_pos, it.is_reverse(), parsed.cigartuples_without_soft};
        }
    }
    // Stepping past the end keeps the Iterator there.
    it.next();
    check(it.is_end(), "end is final");
    return steps;
}

// `every_name`: names gets the name of every read walked, else the node reads.
int walk(const cppext::BamReader &reader, const std::string &chrom, long start, long end,
         std::vector<std::string> &names, FirstRead &first, bool every_name = false) {
    cppext::BamReader::Iterator it;
    try {
        it = reader.query(chrom, start, end);
        return walk_from(it, names, first, every_name);
    } catch (const std::runtime_error &) {
        // A read error leaves the Iterator at its end on an empty record, and
        // only the first step reports it.
        check(it.is_end() || !it.itr_, "a read error ends the walk");
        check(it.read_name().empty() && it.cigar_length() == 0 && it.sequence().empty(), "the record is empty");
        it.next();
        return kReadError;
    }
}

// The reads htslib's own region iterator gives for a region, from a fresh
// open: the names in order (with `wanted`, of the reads it wants), and
// whether it reported an error.
std::vector<std::string> htslib_walk(const std::string &path, const std::string &chrom, long start, long end,
                                     bool &failed, const cppext::BamReader::WantedReads *wanted = nullptr) {
    std::vector<std::string> names;
    failed = false;
    cppext::HtsFileHandle file(hts_open(path.c_str(), "r"));
    if (!file) return names;
    const cppext::HeaderHandle header(sam_hdr_read(file.get()));
    const cppext::IndexHandle index(header ? sam_index_load(file.get(), path.c_str()) : nullptr);
    if (!index) return names;
    const int tid = sam_hdr_name2tid(header.get(), chrom.c_str());
    if (tid < 0) return names;
    const cppext::RegionIteratorHandle itr(sam_itr_queryi(index.get(), tid, start - 1, end));
    const cppext::RecordHandle record(bam_init1());
    if (!itr || !record) return names;
    int result;
    while ((result = sam_itr_next(file.get(), itr.get(), record.get())) >= 0) {
        if (names.size() > static_cast<std::size_t>(kMaxSteps)) break;
        if (wanted == nullptr || wanted->wants(record->core.flag, record->core.qual))
            names.emplace_back(bam_get_qname(record.get()));
    }
    failed = result < -1;
    return names;
}

// A walk told which reads it wants, from a fresh open: the names of the wanted
// reads it hands out, in order; the reads walked, kTooManySteps or kReadError.
int wanted_walk(const std::string &path, const std::string &chrom, long start, long end,
                const cppext::BamReader::WantedReads &wanted, std::vector<std::string> &names) {
    const cppext::BamReader reader(path);
    try {
        int steps = 0;
        for (cppext::BamReader::Iterator it = reader.query(cppext::Region(chrom, start, end), wanted); !it.is_end();
             it.next()) {
            if (++steps > kMaxSteps) return kTooManySteps;
            if (wanted.wants(it.record_->core.flag, it.record_->core.qual)) names.push_back(it.read_name());
        }
        return steps;
    } catch (const std::runtime_error &) {
        return kReadError;
    }
}

// A walk that passes over the reads it does not want must still give every
// read it wants, and fail where htslib fails.
void check_wanted_walks(const std::string &path, const std::string &chrom, long start, long end) {
    for (const bool reverse : {false, true}) {
        const cppext::BamReader::WantedReads wanted{reverse, 20};
        std::vector<std::string> names;
        const int walked = wanted_walk(path, chrom, start, end, wanted, names);
        if (walked == kTooManySteps) continue;
        bool htslib_failed = false;
        const std::vector<std::string> expected = htslib_walk(path, chrom, start, end, htslib_failed, &wanted);
        check((walked == kReadError) == htslib_failed, "a walk passing over reads fails exactly where htslib does");
        check(names == expected, "a walk passing over reads gives every wanted read of htslib's, in its order");
    }
}

// One read as the Iterator's accessors (and the record's flag and stored
// length) give it.
struct ReadValues {
    long pos, end_pos;
    unsigned char quality;
    bool is_reverse;
    uint16_t flag;
    int32_t query_length;
    std::string name, cigar, sequence;
    bool operator==(const ReadValues &other) const {
        return pos == other.pos && end_pos == other.end_pos && quality == other.quality &&
               is_reverse == other.is_reverse && flag == other.flag && query_length == other.query_length &&
               name == other.name && cigar == other.cigar && sequence == other.sequence;
    }
};

std::string text_at(const cppext::TextColumn &column, std::size_t i) {
    return std::string(column.bytes.data() + column.offsets[i],
                       static_cast<std::size_t>(column.offsets[i + 1] - column.offsets[i]));
}

// The batch read of a region, from a fresh open, gives every read of a walk
// of it, each field equal to the accessor's, and fails where the walk fails.
void check_batch_read(const std::string &path, const std::string &chrom, long start, long end) {
    std::vector<ReadValues> walked;
    bool walk_failed = false;
    try {
        const cppext::BamReader reader(path);
        for (cppext::BamReader::Iterator it = reader.query(chrom, start, end); !it.is_end(); it.next()) {
            if (walked.size() > static_cast<std::size_t>(kMaxSteps)) return;
            walked.push_back({it.pos(), it.end_pos(), it.quality(), it.is_reverse(), it.record_->core.flag,
                              it.record_->core.l_qseq, it.read_name(), it.cigar_string(), it.sequence()});
        }
    } catch (const std::runtime_error &) {
        walk_failed = true;
    }
    std::vector<std::string> every_field;
    for (const std::string_view name : cppext::kReadFieldNames) every_field.emplace_back(name);
    try {
        const cppext::BamReader reader(path);
        const cppext::ReadColumns columns = reader.fetch_columns(chrom, start, end, cppext::ReadFields(every_field));
        check(!walk_failed, "a batch read fails where the walk fails");
        check(columns.reads == walked.size(), "a batch read gives the walk's reads");
        for (std::size_t i = 0; i < walked.size(); ++i) {
            const ReadValues read{columns.pos[i],
                                  columns.end_pos[i],
                                  columns.mapq[i],
                                  columns.is_reverse[i],
                                  columns.flag[i],
                                  columns.query_length[i],
                                  text_at(columns.read_name, i),
                                  text_at(columns.cigar_string, i),
                                  text_at(columns.sequence, i)};
            check(read == walked[i], "a batch read gives each read's fields as the accessors do");
        }
    } catch (const std::runtime_error &) {
        check(walk_failed, "a batch read fails only where the walk fails");
    }
}

// The count of a region, or kReadError.
int count(const cppext::BamReader &reader, const std::string &chrom, long start, long end) {
    try {
        return reader.count(chrom, start, end);
    } catch (const std::runtime_error &) {
        return kReadError;
    }
}

void exercise_reader(const std::string &path, std::vector<std::string> &names, FirstRead &first,
                     std::vector<cppext::Region> &regions) {
    const cppext::BamReader reader(path);
    reader.print_chroms();
    const sam_hdr_t *header = reader.header_.get();
    const int references = header->n_targets < kMaxReferences ? header->n_targets : kMaxReferences;
    for (int tid = 0; tid < references; ++tid) {
        const std::string chrom = header->target_name[tid] ? header->target_name[tid] : "";
        const long length = static_cast<long>(header->target_len[tid]);
        const long bounds[][2] = {{1, length}, {length / 2, length / 2 + 1}, {-5, 3}, {length, 1}};
        for (const auto &bound : bounds) {
            (void)walk(reader, chrom, bound[0], bound[1], names, first);
            (void)count(reader, chrom, bound[0], bound[1]);
        }
        // On a damaged file htslib's answers depend on where the file stands
        // (it skips a seek that would fail), so the walk and the count are
        // compared from the same fresh start.
        std::vector<std::string> walked_names;
        FirstRead ignored;
        const int walked = walk(cppext::BamReader(path), chrom, 1, length, walked_names, ignored, true);
        if (walked != kTooManySteps) {
            check(count(cppext::BamReader(path), chrom, 1, length) == walked, "count equals the walk");
            // The reader steps through BAM regions its own way; it must give
            // exactly what htslib's iterator gives.
            bool htslib_failed = false;
            const std::vector<std::string> expected = htslib_walk(path, chrom, 1, length, htslib_failed);
            check((walked == kReadError) == htslib_failed, "a read error exactly where htslib has one");
            check(walked_names == expected, "the reads of htslib's iterator, in its order");
            check_wanted_walks(path, chrom, 1, length);
            check_batch_read(path, chrom, 1, length);
        }
        // Sub-regions, where the step skips the records that end before the
        // region, likewise.
        const long sub_bounds[][2] = {{length / 3, length / 2},
                                      {length / 2, length / 2 + 1},
                                      {2, length / 4},
                                      {length - length / 5, length},
                                      {length / 7 + 1, length / 7 + 2}};
        for (const auto &bound : sub_bounds) {
            std::vector<std::string> sub_names;
            const int sub_walked = walk(cppext::BamReader(path), chrom, bound[0], bound[1], sub_names, ignored, true);
            if (sub_walked == kTooManySteps) continue;
            bool htslib_failed = false;
            const std::vector<std::string> expected = htslib_walk(path, chrom, bound[0], bound[1], htslib_failed);
            check((sub_walked == kReadError) == htslib_failed,
                  "a read error in a sub-region exactly where htslib has one");
            check(sub_names == expected, "the reads of htslib's iterator in a sub-region, in its order");
            check_wanted_walks(path, chrom, bound[0], bound[1]);
            check_batch_read(path, chrom, bound[0], bound[1]);
        }
        regions.emplace_back(chrom, 1, length);
    }
    check(reader.count("no-such-reference", 1, 100) == 0, "an unknown name has no reads");
    check(reader.count(std::string("chr1\0x", 6), 1, 100) == 0, "a name holding NUL names no reference");

    cppext::BamReader::Iterator idle;
    idle.next();
    (void)idle.to_string();
    (void)idle.cigar_buffer();
}

void exercise_rescuer(const std::string &path, uint8_t settings, std::vector<std::string> &names,
                      const FirstRead &first, const std::vector<cppext::Region> &regions) {
    cppext::Options options =
        cppext::Options().file(path).mapq(settings & 0x3).identity(0.8).mismatch(5).min_seq_align_len(10);
    if (settings & 0x4) options.average_read_depth((settings >> 3) & 0x3);
    const cppext::Rescuer rescuer(options);
    const cppext::BreakPoint nodes[] = {
        {first.pos, first.end_pos, 1, first.is_reverse, false},
        {first.pos, first.end_pos, 2, first.is_reverse, false},
        {first.pos, first.end_pos, 1, first.is_reverse, true},
        {first.pos, first.end_pos, 2, !first.is_reverse, true},
    };
    for (const cppext::Region &region : regions) {
        for (const cppext::BreakPoint &node : nodes) {
            rescuer.reset_names_list({});
            try {
                const int rescued = rescuer.calculate_sr(region, node, names, first.cigartuples_without_soft);
                check(rescued >= 0, "a count is not negative");
                check(rescuer.names_list_.size() == static_cast<std::size_t>(rescued), "one name per rescue");
            } catch (const std::runtime_error &) {
                check(rescuer.names_list_.empty(), "a read error rescues nothing");
            }
        }
    }
    (void)rescuer.count_reads(regions.empty() ? std::string("chr1") : regions.front().chrom, 1, 1 << 30);

    // Many nodes on threads give what the calls one after another give: the
    // counts, the names list (names shared by nodes included), the failure.
    std::vector<cppext::Rescuer::Node> calls;
    for (const cppext::Region &region : regions) {
        for (const cppext::BreakPoint &node : nodes)
            calls.push_back({region, node, names, first.cigartuples_without_soft});
    }
    const std::vector<std::string> before = {"listed before"};
    rescuer.reset_names_list(before);
    std::vector<int> one_by_one;
    bool failed = false;
    try {
        for (const cppext::Rescuer::Node &call : calls) {
            std::vector<std::string> current = call.current_query_name;
            one_by_one.push_back(
                rescuer.calculate_sr(call.region, call.break_point, current, call.cigartuples_without_soft));
        }
    } catch (const std::runtime_error &) {
        failed = true;
    }
    const std::vector<std::string> listed = rescuer.names_list_;
    rescuer.reset_names_list(before);
    try {
        const std::vector<int> many = rescuer.calculate_sr_many(calls, 3);
        check(!failed, "many nodes fail where one after another fails");
        check(many == one_by_one, "many nodes count as one after another");
        check(rescuer.names_list_ == listed, "many nodes list the same names");
    } catch (const std::runtime_error &) {
        check(failed, "many nodes fail only where one after another fails");
        check(rescuer.names_list_ == before, "a failure leaves the names list");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Built only against htslib releases the module's own step was compared
    // with: without it, the walks below would compare htslib with itself.
    if (!cppext::uses_own_region_step()) fuzz_support::die("the module's own region step is not in use on this htslib");
    fuzz_support::silence_native_output();
    const std::string template_bam = fuzz_support::scratch_dir() + "/template.bam";
    fuzz_support::write_indexed_bam(template_bam, kTemplateSam);
    fixed_index = fuzz_support::read_file(template_bam + ".bai");
    template_rescuer = std::make_unique<cppext::Rescuer>(cppext::Options().file(template_bam).min_seq_align_len(10));
    if (fixed_index.empty()) fuzz_support::die("empty template index");
    payload_path = fuzz_support::scratch_dir() + "/input.bam";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t layout = data[0] % 3;
    const uint8_t settings = data[1];
    const std::string_view payload(reinterpret_cast<const char *>(data + 2), size - 2);

    for (const char *suffix : {".bai", ".csi"}) std::remove((payload_path + suffix).c_str());
    if (layout == 0) {
        fuzz_support::write_file(payload_path, payload);
    } else if (!fuzz_support::write_bgzf(payload_path, payload)) {
        return 0;
    }
    if (layout == 2) {
        fuzz_support::write_file(payload_path + ".bai", fixed_index);
    } else {
        (void)fuzz_support::build_index(payload_path);
    }

    std::vector<std::string> names;
    FirstRead first;
    std::vector<cppext::Region> regions;
    try {
        exercise_reader(payload_path, names, first, regions);
    } catch (const std::exception &) {
        return 0;  // a file, header or index that cannot be opened
    }
    try {
        exercise_rescuer(payload_path, settings, names, first, regions);
    } catch (const std::exception &) {
        // Standard exceptions are allowed results; only crashes are faults.
    }
    return 0;
}
