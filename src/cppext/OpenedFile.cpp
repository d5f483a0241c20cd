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

namespace {

// What a file that is not a regular one is, for a message.
const char *kind_of_file(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

}  // namespace

std::string not_seekable(mode_t mode) {
    return std::string("it is ") + kind_of_file(mode) + ", and the reader needs a seekable file";
}

OpenedFile OpenedFile::open(const std::string &name, const std::string &index_of) {
    OpenedFile file;
    file.name = name;
    file.absolute = absolute_name(name);
    file.remote = is_remote_name(name);
    if (file.remote) return file;
    const auto fail = [&](int error, const std::string &why) {
        if (!index_of.empty()) throw_index_open_error(name, index_of, why, error);
        throw_open_error(name, why.empty() ? "the file could not be opened" : why, error);
    };
    const auto refuse = [&](mode_t mode) { fail(S_ISDIR(mode) ? EISDIR : ESPIPE, not_seekable(mode)); };
    // Without O_NONBLOCK, opening a FIFO waits for a writer, and a tty may
    // become the controlling terminal; the flag is cleared once the
    // descriptor is known to be a regular file's.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        // A socket cannot be opened at all: say what it is.
        struct stat status {};
        if (error != EINTR && stat(name.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) refuse(status.st_mode);
        fail(error, {});
    }
    file.descriptor = Descriptor(fd);
    struct stat status {};
    if (fstat(fd, &status) != 0) fail(errno, {});
    if (!S_ISREG(status.st_mode)) refuse(status.st_mode);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) fail(errno, {});
    file.fd = fd;
    return file;
}

OpenedFile OpenedFile::again() const {
    OpenedFile file;
    file.name = name;
    file.absolute = absolute;
    file.remote = remote;
    file.validator = validator;
    if (remote) return file;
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
