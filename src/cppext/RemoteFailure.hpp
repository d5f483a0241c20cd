// Telling a user why a remote file could not be opened when htslib's errno
// does not: a connection that could not be made securely.
#pragma once

#include <string>

namespace cppext {

// Why the remote file `url` could not be opened, when the reason is its
// secure connection (the server's certificate did not verify, the CA
// certificates could not be read, ...); empty otherwise. htslib hands back
// only EIO and logs libcurl's reason: this opens the URL once more and reads
// that log.
std::string explain_remote_failure(const std::string &url);

}  // namespace cppext
