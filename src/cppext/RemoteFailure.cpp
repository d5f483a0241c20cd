#include "RemoteFailure.hpp"

#include <algorithm>
#include <array>
#include <regex>
#include <string>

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
