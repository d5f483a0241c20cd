// One read as the batch read takes it: its fields and where its name, CIGAR
// and bases lie, either in the reader's record or, read in place, in the BGZF
// block that holds it (RegionStep.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <htslib/sam.h>

namespace cppext {

struct RecordView {
    hts_pos_t pos = 0;
    hts_pos_t end = 0;  // bam_endpos()
    uint16_t flag = 0;
    uint8_t mapq = 0;
    uint32_t n_cigar = 0;
    int32_t l_qseq = 0;
    const char *name = nullptr;  // NUL-terminated
    std::size_t name_length = 0;
    const uint8_t *cigar = nullptr;  // n_cigar elements of 4 bytes, this machine's order, perhaps not aligned
    const uint8_t *seq = nullptr;    // (l_qseq + 1) / 2 bytes, two bases a byte

    // A read loaded into a record (one with a name).
    static RecordView of(const bam1_t &record) {
        RecordView view;
        view.pos = record.core.pos;
        view.end = bam_endpos(&record);
        view.flag = record.core.flag;
        view.mapq = record.core.qual;
        view.n_cigar = record.core.n_cigar;
        view.l_qseq = record.core.l_qseq;
        view.name = bam_get_qname(&record);
        view.name_length = std::strlen(view.name);
        view.cigar = reinterpret_cast<const uint8_t *>(bam_get_cigar(&record));
        view.seq = bam_get_seq(&record);
        return view;
    }
};

// Where a walk hands its reads: a function and what it works on.
struct RecordSink {
    void (*take)(void *context, const RecordView &read);
    void *context;
    void operator()(const RecordView &read) const { take(context, read); }
};

}  // namespace cppext
