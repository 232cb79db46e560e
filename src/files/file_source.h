// Reading a waveform file through the platform layer: an owning handle, whole reads, and the
// line reader of the text format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace vesk {

struct FileCloser {
    void operator()(PlatformFile* file) const { platformCloseFile(file); }
};
// The open file of one load; closed when the load returns, on every path.
using FileHandle = std::unique_ptr<PlatformFile, FileCloser>;

// Reads `length` bytes, fewer only where the file ends. A read error counts as the end of the
// file. Returns the number of bytes placed in `buffer`.
size_t readFully(PlatformFile* file, void* buffer, size_t length);

// The same, `length` bytes at `offset` bytes from the start of the file.
size_t readFullyAt(PlatformFile* file, void* buffer, size_t length, int64_t offset);

// A text line is what one read of at most kMaxLineBytes bytes gives: the bytes up to and including
// the first 0x0A, or kMaxLineBytes bytes when no 0x0A comes sooner. A longer line is therefore
// taken as several lines. No byte is translated.
constexpr size_t kMaxLineBytes = 127;

// Reads the file in large chunks and hands out lines from them, so that a million short lines
// cost a few hundred system reads rather than a million.
struct LineReader {
    static constexpr size_t kChunkBytes = 64 * 1024;
    PlatformFile* file = nullptr;
    std::unique_ptr<uint8_t[]> chunk;
    size_t begin = 0;  // first byte not yet handed out
    size_t end = 0;    // end of the bytes read into `chunk`
    bool fileEnded = false;
};

struct TextLine {
    const uint8_t* bytes;  // valid until the next call of nextLine
    size_t length;         // 1 to kMaxLineBytes
};

// Prepares a reader over `file`. Throws std::bad_alloc when its chunk cannot be had.
void startLineReader(LineReader& reader, PlatformFile* file);

// The next line; false once the file holds no further byte.
bool nextLine(LineReader& reader, TextLine& line);

}  // namespace vesk
