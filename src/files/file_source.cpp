/*
 * Repeats the platform's reads until a request is filled, and on top of that cuts a file into text
 * lines. startLineReader has to run before the first nextLine. After that, begin and end mark the
 * unread bytes of the chunk, and nextLine refills it when fewer than kMaxLineBytes are left and
 * the file has not ended.
 */
#include "files/file_source.h"

#include <algorithm>
#include <cstring>

namespace vesk {

size_t readFully(PlatformFile* file, void* buffer, size_t length) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        const int64_t got = platformReadFile(file, bytes + done, length - done);
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

size_t readFullyAt(PlatformFile* file, void* buffer, size_t length, int64_t offset) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        // The offset advances by what has already arrived, so a partial read goes on without a gap
        // or overlap.
        const int64_t got = platformReadFileAt(file, bytes + done, length - done,
                                               offset + static_cast<int64_t>(done));
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void startLineReader(LineReader& reader, PlatformFile* file) {
    reader.file = file;
    reader.chunk.reset(new uint8_t[LineReader::kChunkBytes]);
    reader.begin = 0;
    reader.end = 0;
    reader.fileEnded = false;
}

bool nextLine(LineReader& reader, TextLine& line) {
    // Keep at least one whole line's worth of bytes ahead, so a line never straddles two chunks.
    if (reader.end - reader.begin < kMaxLineBytes && !reader.fileEnded) {
        const size_t kept = reader.end - reader.begin;
        // Fewer than kMaxLineBytes bytes move to the front; the bytes that earlier lines point to
        // are overwritten.
        std::memmove(reader.chunk.get(), reader.chunk.get() + reader.begin, kept);
        const size_t room = LineReader::kChunkBytes - kept;
        const size_t got = readFully(reader.file, reader.chunk.get() + kept, room);
        if (got < room) reader.fileEnded = true;
        reader.begin = 0;
        reader.end = kept + got;
    }
    const size_t available = reader.end - reader.begin;
    if (available == 0) return false;
    const uint8_t* start = reader.chunk.get() + reader.begin;
    // Without a 0x0A in the window the whole window becomes the line: 200 such bytes at the end of
    // a file give lines of 127 and 73.
    const size_t window = std::min(available, kMaxLineBytes);
    const void* feed = std::memchr(start, 0x0A, window);
    const size_t length = feed != nullptr
                              ? static_cast<size_t>(static_cast<const uint8_t*>(feed) - start) + 1
                              : window;
    line.bytes = start;
    line.length = length;
    reader.begin += length;
    return true;
}

}  // namespace vesk
