#include "RemoteFailure.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>

#include <unistd.h>

#include <htslib/hfile.h>
#include <htslib/hts_log.h>

namespace cppext {

namespace {

// libcurl's codes for a secure connection that failed (curl/curl.h; fixed
// numbers of its interface): 35 SSL_CONNECT_ERROR, 53 and 54 SSL_ENGINE_*,
// 58 SSL_CERTPROBLEM, 59 SSL_CIPHER, 60 PEER_FAILED_VERIFICATION, 64
// USE_SSL_FAILED, 66 SSL_ENGINE_INITFAILED, 77 SSL_CACERT_BADFILE, 80
// SSL_SHUTDOWN_FAILED, 82 SSL_CRL_BADFILE, 83 SSL_ISSUER_ERROR, 90
// SSL_PINNEDPUBKEYNOTMATCH, 91 SSL_INVALIDCERTSTATUS, 98 SSL_CLIENTCERT.
constexpr std::array<int, 15> kSecureConnectionErrors = {35, 53, 54, 58, 59, 60, 64, 66, 77, 80, 82, 83, 90, 91, 98};

// What htslib logs while `open` runs. htslib writes its log to the C stream
// stderr, which is pointed at a file of its own meanwhile (Python's
// sys.stderr writes to the descriptor, not through that stream); the log
// level is raised to errors for the while if it was lower. One probe at a
// time; the file stays open for the life of the process, since a thread that
// logs meanwhile may still write to it after stderr is put back.
template <typename Open>
std::string htslib_log_of(Open open) {
    static std::mutex one_at_a_time;
    static FILE *const capture = std::tmpfile();
    if (capture == nullptr) return {};
    const std::lock_guard<std::mutex> lock(one_at_a_time);
    if (ftruncate(fileno(capture), 0) != 0) return {};
    std::rewind(capture);
    const htsLogLevel level = hts_get_log_level();
    if (level < HTS_LOG_ERROR) hts_set_log_level(HTS_LOG_ERROR);
    FILE *const shown = stderr;
    stderr = capture;
    open();
    stderr = shown;
    hts_set_log_level(level);
    std::fflush(capture);
    std::rewind(capture);
    std::string log;
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, capture)) > 0 && log.size() < (1u << 20))
        log.append(buffer, read);
    return log;
}

}  // namespace

std::string explain_remote_failure(const std::string &url) {
    const std::string log = htslib_log_of([&url] {
        if (hFILE *probe = hopen(url.c_str(), "r")) {
            // It opened this time: only the log of a failure is wanted.
            [[maybe_unused]] const int closed = hclose(probe);
        }
    });
    // htslib's line for a libcurl code it has no errno for.
    static const std::regex reported(R"(Libcurl reported error (\d+) \(([^\n]*)\))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), reported); it != std::sregex_iterator(); ++it) {
        const int code = std::stoi((*it)[1].str());
        if (std::find(kSecureConnectionErrors.begin(), kSecureConnectionErrors.end(), code) !=
            kSecureConnectionErrors.end())
            return "the connection could not be made securely (" + (*it)[2].str() +
                   "; the CA certificates trusted are the system's, or those in the file that CURL_CA_BUNDLE names)";
    }
    return {};
}

}  // namespace cppext
