/*
 * Carries out the accesses to htslib's handles that need more than an inline field read, and tells
 * whether the htslib built with and the one running are among the checked releases.
 */
#include "HtslibInternals.hpp"

#include <cerrno>
#include <cstdio>

#include <htslib/hfile.h>

namespace cppext::htslib_internals {

namespace {

constexpr bool is_checked(long version) {
    for (const int checked : kCheckedReleases) {
        if (version == checked) return true;
    }
    return false;
}

}  // namespace

bool built_on_checked_release() { return is_checked(HTS_VERSION); }

bool running_on_checked_release() {
    // hts_version() gives "1.16", "1.21.1" or "1.24-3-g..." for a build from git.
    unsigned major = 0, minor = 0;
    if (std::sscanf(hts_version(), "%u.%u", &major, &minor) != 2) return false;
    // "1.21.1" gives 100000 + 2100 = 102100: the patch number is dropped.
    return is_checked(static_cast<long>(major) * 100000 + static_cast<long>(minor) * 100);
}

int64_t Bgzf::file_position() const { return htell(fp_.fp); }

bool Bgzf::seek_file(int64_t position) { return hseek(fp_.fp, position, SEEK_SET) >= 0; }

void *Bgzf::exchange_buffer(void *buffer) {
    // No block field changes here, so the caller must follow with show_block or unload.
    void *const own = fp_.uncompressed_block;
    fp_.uncompressed_block = buffer;
    return own;
}

int Bgzf::read_record(bam1_t &record, const sam_hdr_t *kept_header) {
    const int result = bam_read1(&fp_, &record);
    // Only a record that was read is checked; bam_read1's own negative results pass through.
    if (result >= 0 && !references_in_header(record.core.tid, record.core.mtid, kept_header)) {
        errno = ERANGE;
        return -3;
    }
    return result;
}

// fp is a union, so its bgzf member may be read only when is_bgzf is set.
BGZF *bgzf_handle(htsFile &file) { return file.is_bgzf ? file.fp.bgzf : nullptr; }

BGZF *bam_handle(htsFile &file) { return file.format.format == bam ? bgzf_handle(file) : nullptr; }

const sam_hdr_t *kept_header(const htsFile &file) { return file.bam_header; }

}  // namespace cppext::htslib_internals
