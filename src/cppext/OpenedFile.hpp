// The file a reader opened, held so that every reader made from it (on a
// worker thread, or in a forked child) reads exactly that file.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

namespace cppext {

// An open descriptor, closed with the object.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor &operator=(Descriptor &&other) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller, who closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Names that htslib opens through a handler of its own (http://, s3://, ...).
bool is_remote_name(std::string_view name);

// A local file is opened once, by its name, and then again through
// /proc/self/fd/N of that first descriptor, which names the same file even
// after it was renamed, replaced or removed, and whatever the working
// directory has become. A remote name is opened again by its name.
struct OpenedFile {
    std::string name;      // as given
    std::string absolute;  // the name from the root (as given when remote)
    bool remote = false;
    // A local file's first descriptor: owned by the object that holds it
    // (`descriptor`), or handed to the reader that reads through it, which
    // keeps it open as long as readers are made from this file.
    Descriptor descriptor;
    int fd = -1;
    // A remote file's first response, as the handle that read it tells it
    // (RemoteFailure.hpp): later handles must read the same file.
    std::string validator;

    // Opens `name` (throws OpenError when the system refuses it or it is
    // not a regular file, which a reader needs to seek in). Failures name it
    // as the alignment file, or with `index_of` (that file's name) as its index.
    static OpenedFile open(const std::string &name, const std::string &index_of = {});
    // The name alone, to be opened by name.
    static OpenedFile named(const std::string &name);

    // What htslib opens to read this same file again.
    std::string path() const;
    // The same file with a descriptor of its own, for a reader that is to
    // hold it in place of this one's (throws OpenError).
    OpenedFile again() const;
};

// The name from the root of a local name (the name itself when remote, or
// empty), taken against the working directory of now.
std::string absolute_name(const std::string &name);

// Why a file of this type (st_mode) cannot be read: "it is a FIFO, and the
// reader needs a seekable file".
std::string not_seekable(mode_t mode);

}  // namespace cppext
