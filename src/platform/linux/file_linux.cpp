// Waveform files on Linux: the UTF-16 path becomes UTF-8, the file a plain descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "platform/platform.h"

namespace vesk {

struct PlatformFile {
    int descriptor;
};

namespace {

// errno of this thread's last failed open; -1 for a path that names nothing.
thread_local int lastOpenErrno = 0;

int failOpen(int error, int descriptor = -1) {
    if (descriptor >= 0) ::close(descriptor);
    lastOpenErrno = error;
    return -1;
}

// One read asks for at most this much; larger reads return in parts anyway.
constexpr size_t kMaxReadBytes = size_t{1} << 30;

void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// False for a surrogate that is not half of a pair: such a name cannot be spelled in UTF-8.
bool utf16ToUtf8(const vesk_char16* path, std::string& out) {
    for (const vesk_char16* unit = path; *unit != 0; ++unit) {
        const auto first = static_cast<uint32_t>(*unit);
        if (first >= 0xD800 && first <= 0xDBFF) {
            const auto second = static_cast<uint32_t>(unit[1]);
            if (second < 0xDC00 || second > 0xDFFF) return false;
            appendUtf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
            ++unit;
        } else if (first >= 0xDC00 && first <= 0xDFFF) {
            return false;
        } else {
            appendUtf8(out, first);
        }
    }
    return true;
}

}  // namespace

PlatformFile* platformOpenFile(const vesk_char16* path) {
    std::string name;
    if (path == nullptr || path[0] == 0 || !utf16ToUtf8(path, name)) {
        failOpen(-1);
        return nullptr;
    }
    // Opened without waiting: a named pipe with no writer, or a terminal waiting for its
    // carrier, would hold the host's thread in open(2) for as long as nobody comes.
    int descriptor;
    do {
        descriptor = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        failOpen(errno);
        return nullptr;
    }
    // open(2) accepts a directory for reading; a waveform file it is not. Nor is a pipe: its
    // reads would wait for a writer as its open would have.
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        failOpen(errno, descriptor);
        return nullptr;
    }
    if (S_ISDIR(status.st_mode)) {
        failOpen(EISDIR, descriptor);
        return nullptr;
    }
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
        failOpen(EINVAL, descriptor);
        return nullptr;
    }
    // Everything else is read as before: whole reads, waiting where the device makes them wait.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        failOpen(errno, descriptor);
        return nullptr;
    }
    auto* file = new (std::nothrow) PlatformFile{descriptor};
    if (file == nullptr) failOpen(ENOMEM, descriptor);
    return file;
}

std::string platformLastOpenError() {
    if (lastOpenErrno == 0) return "";
    if (lastOpenErrno < 0) return "invalid path";
    char text[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    return std::string(strerror_r(lastOpenErrno, text, sizeof text));
}

int64_t platformReadFile(PlatformFile* file, void* buffer, size_t length) {
    const size_t asked = length < kMaxReadBytes ? length : kMaxReadBytes;
    ssize_t got;
    do {
        got = ::read(file->descriptor, buffer, asked);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<int64_t>(got);
}

int64_t platformReadFileAt(PlatformFile* file, void* buffer, size_t length, int64_t offset) {
    const size_t asked = length < kMaxReadBytes ? length : kMaxReadBytes;
    ssize_t got;
    do {
        got = ::pread(file->descriptor, buffer, asked, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<int64_t>(got);
}

bool platformSeekFile(PlatformFile* file, int64_t offset) {
    return ::lseek(file->descriptor, static_cast<off_t>(offset), SEEK_CUR) !=
           static_cast<off_t>(-1);
}

void platformCloseFile(PlatformFile* file) {
    if (file == nullptr) return;
    ::close(file->descriptor);
    delete file;
}

}  // namespace vesk
