// Helpers shared by the fuzz targets: a private scratch directory, small
// indexed BAM files written with htslib, and quiet native streams.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/sam.h>

namespace fuzz_support {

// Swallows everything: print(), print_chroms() and "early stopping " would
// otherwise flood the fuzzer's log.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c == EOF ? 0 : c; }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

inline void silence_native_output() {
    static NullBuffer sink;
    std::cout.rdbuf(&sink);
    std::cerr.rdbuf(&sink);
    hts_set_log_level(HTS_LOG_OFF);
}

[[noreturn]] inline void die(const std::string &why) {
    std::fprintf(stderr, "fuzz set-up failed: %s\n", why.c_str());
    std::abort();
}

inline void remove_tree(const std::string &dir) {
    const std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// One scratch directory per process (libFuzzer may run several), removed at
// normal exit. After a crash it stays behind for inspection.
inline const std::string &scratch_dir() {
    static const std::string dir = [] {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/cppext-fuzz-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) die("mkdtemp " + pattern);
        std::string made(buffer.data());
        static std::string to_remove;
        to_remove = made;
        std::atexit([] { remove_tree(to_remove); });
        return made;
    }();
    return dir;
}

inline void write_file(const std::string &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) die("cannot write " + path);
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Writes `bytes` as one BGZF stream (the container of BAM and of indexable
// SAM), so that the fuzzer mutates the decompressed records, not the deflate
// stream and its checksums.
inline bool write_bgzf(const std::string &path, std::string_view bytes) {
    // Level 0: stored blocks, valid BGZF without the cost of deflate.
    BGZF *out = bgzf_open(path.c_str(), "w0");
    if (!out) return false;
    const bool written =
        bytes.empty() || bgzf_write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return bgzf_close(out) == 0 && written;
}

// Converts SAM text into a BAM file with a BAI index next to it. The records
// must be coordinate-sorted.
inline void write_indexed_bam(const std::string &bam_path, const std::string &sam_text) {
    const std::string sam_path = bam_path + ".sam";
    write_file(sam_path, sam_text);
    samFile *in = sam_open(sam_path.c_str(), "r");
    if (!in) die("cannot open " + sam_path);
    sam_hdr_t *header = sam_hdr_read(in);
    if (!header) die("cannot read the header of " + sam_path);
    samFile *out = sam_open(bam_path.c_str(), "wb");
    if (!out) die("cannot create " + bam_path);
    if (sam_hdr_write(out, header) < 0) die("cannot write the header of " + bam_path);
    bam1_t *record = bam_init1();
    int status;
    while ((status = sam_read1(in, header, record)) >= 0) {
        if (sam_write1(out, header, record) < 0) die("cannot write a record to " + bam_path);
    }
    if (status < -1) die("bad record in " + sam_path);
    bam_destroy1(record);
    sam_hdr_destroy(header);
    if (sam_close(out) < 0 || sam_close(in) < 0) die("cannot close " + bam_path);
    if (sam_index_build(bam_path.c_str(), 0) < 0) die("cannot index " + bam_path);
    std::remove(sam_path.c_str());
}

// Builds the index of a BGZF-compressed BAM file (BAI) or SAM text (CSI), as
// htslib's sam_index_build does, from htslib's public index calls. The
// harness does not call sam_index_build itself: htslib 1.16 leaks the header
// whenever indexing fails on a bad record (see htslib/index_build_leak.c).
inline bool build_index(const std::string &path) {
    htsFile *file = hts_open(path.c_str(), "r");
    if (!file) return false;
    const htsFormat *format = hts_get_format(file);
    sam_hdr_t *header = nullptr;
    if ((format->format == bam || format->format == sam) && format->compression == bgzf) header = sam_hdr_read(file);
    if (!header) {
        hts_close(file);
        return false;
    }
    const bool bai = format->format == bam;
    const int min_shift = 14;
    int levels = 5;
    if (!bai) {
        int64_t longest = 0;
        for (int i = 0; i < header->n_targets; ++i)
            if (header->target_len[i] > longest) longest = header->target_len[i];
        longest += 256;
        levels = 0;
        for (int64_t span = 1LL << min_shift; longest > span; span <<= 3) ++levels;
    }
    const int index_format = bai ? HTS_FMT_BAI : HTS_FMT_CSI;
    hts_idx_t *index = hts_idx_init(header->n_targets, index_format, bgzf_tell(file->fp.bgzf), min_shift, levels);
    bam1_t *record = bam_init1();
    bool built = index != nullptr && record != nullptr;
    int status = 0;
    while (built && (status = sam_read1(file, header, record)) >= 0) {
        built = hts_idx_push(index, record->core.tid, record->core.pos, bam_endpos(record), bgzf_tell(file->fp.bgzf),
                             !(record->core.flag & BAM_FUNMAP)) >= 0;
    }
    built = built && status == -1 && hts_idx_finish(index, bgzf_tell(file->fp.bgzf)) >= 0 &&
            hts_idx_save_as(index, path.c_str(), nullptr, index_format) >= 0;
    bam_destroy1(record);
    hts_idx_destroy(index);
    sam_hdr_destroy(header);
    hts_close(file);
    return built;
}

}  // namespace fuzz_support
