/*
 * Opens local files once and lets later readers reopen the same file through the descriptor
 * already held. Names with a URL-like scheme are told apart first and skip the system open, so
 * their objects carry names only. For local files, `open` keeps the first descriptor, `path` turns
 * its number into a /proc entry, and `again` opens that entry to get a separate descriptor.
 */
#include "OpenedFile.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cppext/BamReader.hpp"

namespace cppext {

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept {
    // Without this check a self-move would close the descriptor and then lose its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

bool is_remote_name(std::string_view name) {
    // scheme://, the scheme a letter then letters, digits, + - or .
    const std::size_t colon = name.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::string absolute_name(const std::string &name) {
    if (name.empty() || is_remote_name(name) || name.front() == '/') return name;
    char directory[PATH_MAX];
    if (getcwd(directory, sizeof directory) == nullptr) return name;
    std::string absolute(directory);
    // In the root directory getcwd already gives "/", so "a.bam" becomes "/a.bam", not "//a.bam".
    if (absolute.back() != '/') absolute += '/';
    return absolute + name;
}

OpenedFile OpenedFile::named(const std::string &name) {
    OpenedFile file;
    file.name = name;
    file.absolute = absolute_name(name);
    file.remote = is_remote_name(name);
    return file;
}

OpenedFile OpenedFile::open(const std::string &name, const std::string &what) {
    OpenedFile file;
    file.name = name;
    file.absolute = absolute_name(name);
    file.remote = is_remote_name(name);
    if (file.remote) return file;
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_open_error(name, what, errno);
    // Owned before the directory check, so that a throw there closes it.
    file.descriptor = Descriptor(fd);
    file.fd = fd;
    struct stat status {};
    // A read-only open succeeds on a directory, so it is refused here; a failed fstat is let pass.
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) throw_open_error(name, what, EISDIR);
    return file;
}

OpenedFile OpenedFile::again() const {
    OpenedFile file;
    file.name = name;
    file.absolute = absolute;
    file.remote = remote;
    if (remote) return file;
    // A fresh open has its own file offset, which a duplicated descriptor would share.
    const int reopened = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
    if (reopened < 0) throw_open_error(name, "the file could not be opened again", errno);
    file.descriptor = Descriptor(reopened);
    file.fd = reopened;
    return file;
}

std::string OpenedFile::path() const {
    if (fd < 0) return name;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Without /proc (an unusual container), the name is what is left.
    return access(path.c_str(), R_OK) == 0 ? path : name;
}

}  // namespace cppext
