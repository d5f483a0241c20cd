// Telling a user why a remote file could not be opened or read when
// htslib's errno does not: a connection that could not be made securely, a
// server that stalled, a file that changed between requests.
#pragma once

#include <string>

#include <htslib/hts.h>

#include "cppext/BamReader.hpp"

namespace cppext {

// The libcurl failure that a remote open or read just met on this thread,
// where this htslib keeps it (HFILE_REMOTE_CHECKS): its code (-1 for a file
// that changed between requests) and libcurl's reason. Taking it forgets it;
// forget_remote_failure() before a read, so that what is taken after it is
// that read's. Nothing (code 0) elsewhere.
struct RemoteFailure {
    int code = 0;
    std::string reason;
};
RemoteFailure take_remote_failure();
void forget_remote_failure();
// The errno a failure stands for: ESTALE for a file that changed between
// requests and ETIMEDOUT for a stall, whatever htslib left in errno (`error`)
// on its way up; `error` otherwise.
int failure_errno(const RemoteFailure &failure, int error);

// Why the remote file `url` could not be opened, when the reason is its
// secure connection (the server's certificate did not verify, the CA
// certificates could not be read, ...) or a redirect from https:// to
// http://; empty otherwise. With an htslib that keeps libcurl's reason it is
// `failure`'s; elsewhere htslib hands back only EIO and logs libcurl's
// reason: this opens the URL once more and reads that log.
std::string explain_remote_failure(const std::string &url, const RemoteFailure &failure);

// What a remote open or read that failed with `error` (errno) met, when it is
// one of the failures the module names: a stall (ETIMEDOUT) or a file that
// changed between requests (ESTALE). Empty otherwise.
std::string remote_read_failure(const std::string &shown_url, int error);

// The text that tells the file a remote handle reads (its first response's
// ETag or Last-Modified and its size), when this htslib keeps it; empty for
// a local file, or where the htslib does not.
std::string remote_validator(htsFile &file);

}  // namespace cppext
