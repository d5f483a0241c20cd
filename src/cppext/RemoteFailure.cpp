/*
 * Turns the failure of a remote open or read into an errno and a message for the user, where an
 * empty string means there is nothing to add. With HFILE_REMOTE_CHECKS the code and reason are
 * taken from htslib. Without it the failure is empty, and an open is explained by opening the URL
 * again and searching htslib's log. The errno from failure_errno is the kind remote_read_failure
 * understands, so a stall or a changed file passes through both.
 */
#include "RemoteFailure.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>

#include <htslib/bgzf.h>
#include <htslib/hfile.h>

#include "process/HtslibLog.hpp"

namespace cppext {

namespace {

// libcurl's codes for a secure connection that failed (curl/curl.h; fixed
// numbers of its interface): 35 SSL_CONNECT_ERROR, 53 and 54 SSL_ENGINE_*,
// 58 SSL_CERTPROBLEM, 59 SSL_CIPHER, 60 PEER_FAILED_VERIFICATION, 64
// USE_SSL_FAILED, 66 SSL_ENGINE_INITFAILED, 77 SSL_CACERT_BADFILE, 80
// SSL_SHUTDOWN_FAILED, 82 SSL_CRL_BADFILE, 83 SSL_ISSUER_ERROR, 90
// SSL_PINNEDPUBKEYNOTMATCH, 91 SSL_INVALIDCERTSTATUS, 98 SSL_CLIENTCERT.
constexpr std::array<int, 15> kSecureConnectionErrors = {35, 53, 54, 58, 59, 60, 64, 66, 77, 80, 82, 83, 90, 91, 98};
// 1 UNSUPPORTED_PROTOCOL: a redirect to a scheme that is not allowed; 28
// OPERATION_TIMEDOUT: a transfer below the stall limit for its time.
constexpr int kUnsupportedProtocol = 1;
[[maybe_unused]] constexpr int kOperationTimedOut = 28;

bool secure_connection_error(int code) {
    return std::find(kSecureConnectionErrors.begin(), kSecureConnectionErrors.end(), code) !=
           kSecureConnectionErrors.end();
}

std::string secure_connection_message(const std::string &reason) {
    return "the connection could not be made securely (" + reason +
           "; the CA certificates trusted are the system's, or those in the file that CURL_CA_BUNDLE names)";
}

}  // namespace

#if defined(HFILE_REMOTE_CHECKS)

namespace {

bool starts_with_https(const std::string &url) {
    static constexpr std::string_view kHttps = "https://";
    if (url.size() < kHttps.size()) return false;
    for (std::size_t i = 0; i < kHttps.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != kHttps[i]) return false;
    }
    return true;
}

}  // namespace

RemoteFailure take_remote_failure() {
    // Starts as an empty string, so the reason is valid text even if nothing is written to it.
    char reason[512] = "";
    RemoteFailure failure;
    failure.code = hfile_remote_last_error(reason, sizeof reason);
    failure.reason = reason;
    return failure;
}

void forget_remote_failure() { static_cast<void>(hfile_remote_last_error(nullptr, 0)); }

std::string explain_remote_failure(const std::string &url, const RemoteFailure &failure) {
    if (secure_connection_error(failure.code)) return secure_connection_message(failure.reason);
    if (failure.code == kUnsupportedProtocol && starts_with_https(url))
        return "a redirect to another scheme than https:// was refused (" + failure.reason + ")";
    return {};
}

std::string remote_validator(htsFile &file) {
    // The compression is tested first because fp is a union: its bgzf member may be read only when
    // the file was opened that way.
    if (file.format.compression != bgzf || file.fp.bgzf == nullptr) return {};
    const char *text = hfile_remote_validator(file.fp.bgzf->fp);
    return text == nullptr ? std::string() : std::string(text);
}

RemoteChecks remote_checks() {
    RemoteChecks checks;
    long bytes = 0, seconds = 0;
    // Without a limit the optional stays empty, and remote_read_failure falls back to the errno's
    // text.
    if (hfile_remote_stall_limit(&bytes, &seconds) != 0) checks.stall_limit.emplace(bytes, seconds);
    checks.detects_changes = true;
    checks.refuses_https_downgrade = true;
    checks.detailed_tls_reasons = true;
    return checks;
}

#else

RemoteFailure take_remote_failure() { return {}; }

void forget_remote_failure() {}

std::string explain_remote_failure(const std::string &url, const RemoteFailure & /*failure*/) {
    const std::string log = htslib_log_of([&url] {
        if (hFILE *probe = hopen(url.c_str(), "r")) {
            // It opened this time: only the log of a failure is wanted.
            [[maybe_unused]] const int closed = hclose(probe);
        }
    });
    // htslib's line for a libcurl code it has no errno for.
    static const std::regex reported(R"(Libcurl reported error (\d+) \(([^\n]*)\))");
    // A line "Libcurl reported error 60 (reason)" yields code 60, which is in the list, and its
    // reason; lines with other codes are passed over. If the second open succeeds or logs no such
    // line, the result is empty.
    for (auto it = std::sregex_iterator(log.begin(), log.end(), reported); it != std::sregex_iterator(); ++it) {
        if (secure_connection_error(std::stoi((*it)[1].str()))) return secure_connection_message((*it)[2].str());
    }
    return {};
}

std::string remote_validator(htsFile & /*file*/) { return {}; }

RemoteChecks remote_checks() { return {}; }

#endif

// Code -1 gives ESTALE and 28 gives ETIMEDOUT; code 0, the default, leaves the caller's errno as
// it was.
int failure_errno(const RemoteFailure &failure, int error) {
    if (failure.code == -1) return ESTALE;
    if (failure.code == kOperationTimedOut) return ETIMEDOUT;
    return error;
}

std::string remote_read_failure(const std::string &shown_url, int error) {
    if (error == ESTALE) return "the remote file '" + shown_url + "' changed while it was read";
    if (error != ETIMEDOUT) return {};
    // A limit of 1000 bytes and 30 seconds reads "less than 1000 bytes a second for 30 s".
    const RemoteChecks checks = remote_checks();
    if (!checks.stall_limit)
        return "the server sent too little for too long (" + std::string(std::strerror(error)) + ")";
    return "the server sent less than " + std::to_string(checks.stall_limit->first) + " bytes a second for " +
           std::to_string(checks.stall_limit->second) + " s";
}

}  // namespace cppext
