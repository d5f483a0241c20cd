/*
 * Finds out whether a CRAM region failed to decode because of its reference, and words the reason.
 * The region is first read again without sequences; only if that works is the reference examined,
 * from missing, to unreadable, to lacking the sequence, to differing in MD5. An empty string means
 * that no such reason was established.
 */
#include "CramReference.hpp"

#include <cctype>
#include <cstdlib>
#include <memory>

#include <htslib/cram.h>
#include <htslib/faidx.h>
#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/sam.h>

#include "cppext/BamReader.hpp"
#include "OpenedFile.hpp"
#include "ShownName.hpp"

namespace cppext {

namespace {

struct FaiDestroyer {
    void operator()(faidx_t *fai) const { fai_destroy(fai); }
};
struct Md5Destroyer {
    void operator()(hts_md5_context *context) const { hts_md5_destroy(context); }
};
// faidx_fetch_seq64 returns malloc'ed memory, which must go to free.
struct CFree {
    void operator()(char *text) const { std::free(text); }
};

// Whether the region reads through without its sequences: a CRAM decoder
// then needs no reference, so a failure with them is the reference's.
bool reads_without_sequences(const OpenedFile &source, const OpenedFile &index_source, int tid, hts_pos_t begin,
                             hts_pos_t end) {
    // A separate handle, so the reader's own position and state are not disturbed.
    const HtsFileHandle file(hts_open(source.path().c_str(), "r"));
    if (!file) return false;
    // Bases and qualities are left out; the option has to be set before any record is decoded.
    const int fields = SAM_QNAME | SAM_FLAG | SAM_RNAME | SAM_POS | SAM_MAPQ | SAM_CIGAR;
    if (hts_set_opt(file.get(), CRAM_OPT_REQUIRED_FIELDS, fields) != 0) return false;
    const HeaderHandle header(sam_hdr_read(file.get()));
    if (!header) return false;
    const IndexHandle index(
        sam_index_load3(file.get(), source.name.c_str(), index_source.path().c_str(), HTS_IDX_SILENT_FAIL));
    if (!index) return false;
    const RegionIteratorHandle itr(sam_itr_queryi(index.get(), tid, begin, end));
    const RecordHandle record(bam_init1());
    if (!itr || !record) return false;
    int result = 0;
    while ((result = sam_itr_next(file.get(), itr.get(), record.get())) >= 0) {
    }
    // -1 is the normal end of the region, even one with no records; anything lower is an error.
    return result == -1;
}

std::string md5_of(const char *sequence, hts_pos_t length) {
    // The MD5 of a reference sequence is that of its bases in upper case.
    std::string bases;
    bases.reserve(static_cast<std::size_t>(length));
    for (hts_pos_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(sequence[i]);
        // Keeps characters 33 to 126 only, so "ac gt" is hashed as "ACGT".
        if (c > ' ' && c < 127) bases.push_back(static_cast<char>(std::toupper(c)));
    }
    const std::unique_ptr<hts_md5_context, Md5Destroyer> context(hts_md5_init());
    if (!context) return {};
    hts_md5_update(context.get(), bases.data(), static_cast<unsigned long>(bases.size()));
    unsigned char digest[16];
    hts_md5_final(digest, context.get());
    // 32 hex digits and the closing null.
    char hex[33];
    hts_md5_hex(hex, digest);
    return hex;
}

}  // namespace

std::string explain_cram_failure(const BamReader &reader, int tid, hts_pos_t begin, hts_pos_t end) {
    // tid indexes target_name below, so it must lie within the header.
    if (!reader.header_ || !reader.source_ || !reader.index_source_ || tid < 0 || tid >= reader.header_->n_targets)
        return {};
    if (!reads_without_sequences(*reader.source_, *reader.index_source_, tid, begin, end)) return {};

    const std::string chrom = reader.header_->target_name[tid];
    std::string md5;
    kstring_t text = KS_INITIALIZE;
    // Returns 0 only when the sequence's @SQ line has an M5 tag; otherwise md5 stays empty and the
    // messages omit it.
    if (sam_hdr_find_tag_id(reader.header_.get(), "SQ", "SN", chrom.c_str(), "M5", &text) == 0) md5 = text.s;
    ks_free(&text);
    const std::string sequence =
        "the reference sequence of '" + chrom + "'" + (md5.empty() ? "" : " (MD5 " + md5 + ")");
    const std::string &reference_file = reader.reference_;
    // A remote reference is not opened here and gets the same message as none.
    if (reference_file.empty() || is_remote_name(reference_file))
        return sequence + " was not found: give it with reference= or set REF_PATH";

    const std::string reference = shown_name(reference_file);
    // Flags of 0 load an existing index without building one, so a missing index also ends in the
    // message below.
    const std::unique_ptr<faidx_t, FaiDestroyer> fai(fai_load3(reference_file.c_str(), nullptr, nullptr, 0));
    if (!fai) return sequence + " could not be read from '" + reference + "'";
    if (!faidx_has_seq(fai.get(), chrom.c_str())) return sequence + " is not in the reference '" + reference + "'";
    // Without an expected MD5 there is nothing to compare.
    if (md5.empty()) return {};
    hts_pos_t length = 0;
    // The end is cut to the sequence's length, so this fetches all of it.
    const std::unique_ptr<char, CFree> bases(faidx_fetch_seq64(fai.get(), chrom.c_str(), 0, HTS_POS_MAX, &length));
    if (!bases || length < 0) return sequence + " could not be read from '" + reference + "'";
    const std::string found = md5_of(bases.get(), length);
    // The reference matches, so the failure has some other cause.
    if (found == md5) return {};
    return "the reference '" + reference + "' does not match it: '" + chrom + "' there has MD5 " + found +
           ", the file expects " + md5;
}

}  // namespace cppext
