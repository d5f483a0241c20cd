// Telling a user why a remote file could not be opened or read when
// htslib's errno does not: a connection that could not be made securely, a
// server that stalled, a file that changed between requests.
#pragma once

#include <string>

#include <htslib/hts.h>

#include "cppext/BamReader.hpp"

namespace cppext {

// Why the remote file `url` could not be opened, when the reason is its
// secure connection (the server's certificate did not verify, the CA
// certificates could not be read, ...) or a redirect from https:// to
// http://; empty otherwise. With an htslib that keeps libcurl's reason
// (HFILE_REMOTE_CHECKS) it is that of the failure just met on this thread;
// elsewhere htslib hands back only EIO and logs libcurl's reason: this opens
// the URL once more and reads that log.
std::string explain_remote_failure(const std::string &url);

// What a remote open or read that failed with `error` (errno) met, when it is
// one of the failures the module names: a stall (ETIMEDOUT) or a file that
// changed between requests (ESTALE). Empty otherwise.
std::string remote_read_failure(const std::string &shown_url, int error);

// The text that tells the file a remote handle reads (its first response's
// ETag or Last-Modified and its size), when this htslib keeps it; empty for
// a local file, or where the htslib does not.
std::string remote_validator(htsFile &file);

}  // namespace cppext
