// Telling a user why a CRAM file's records could not be decoded when the
// reason is its reference.
#pragma once

#include <string>

#include <htslib/hts.h>

namespace cppext {

struct BamReader;

// Why the records of reference `tid` in [begin, end) could not be decoded,
// when the reference is the reason: it was not found, is not in the FASTA
// given, or does not match the file (MD5). Empty when the reference is not to
// blame. Reads the region again without its sequences to tell (a friend of
// BamReader: it reads the names the reader opened).
std::string explain_cram_failure(const BamReader &reader, int tid, hts_pos_t begin, hts_pos_t end);

}  // namespace cppext
