// Paths reach the loaders as zero-terminated UTF-16. Whatever cannot name a file is result -1
// and leaves the loaded waveform alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "loader_fixture.h"

namespace loader_test {
namespace {

using Loader = int32_t (*)(const vesk_char16*);
int32_t loadEdfSignal0(const vesk_char16* path) {
    return LoadEEGedf(path, 0);
}

struct NamedLoader {
    const char* name;
    Loader load;
};
const NamedLoader kLoaders[] = {{"txt", LoadEEGtxt}, {"bin", LoadEEGbin}, {"edf", loadEdfSignal0}};

TEST_F(LoaderTest, PathsThatNameNoFileCannotBeOpened) {
    const std::u16string existing = writePath("wave.txt", "250\n1\n1\n");
    const std::vector<std::pair<const char*, std::u16string>> paths = {
        {"empty", u""},
        {"missing file", utf16(dir_ / "missing.txt")},
        {"directory", utf16(dir_)},
        {"lone high surrogate", existing + u'\xD800'},
        {"lone low surrogate", u'\xDC00' + existing},
        {"high surrogate before a letter", std::u16string(u"\xD83D") + u"a" + existing},
        {"swapped pair", existing + u"\xDE00\xD83D"},
    };
    for (const NamedLoader& loader : kLoaders) {
        installPrevious();
        EXPECT_EQ(loader.load(nullptr), -1) << loader.name << " null";
        for (const auto& [what, path] : paths) {
            EXPECT_EQ(loader.load(path.c_str()), -1) << loader.name << " " << what;
        }
        expectBuffer(Outcome::Kept, kPreviousRate, 3, {});
    }
}

TEST_F(LoaderTest, NonAsciiNamesIncludingSurrogatePairsOpen) {
    const std::filesystem::path path =
        write(u8"Welle-\u00E4\u00DF-\u20AC-\U0001D11E.txt", "250\n1\n42\n");
    const std::u16string name = utf16(path);
    ASSERT_NE(name.find(u"\xD834\xDD1E"), std::u16string::npos);  // U+1D11E as a pair
    EXPECT_EQ(LoadEEGtxt(name.c_str()), 1);
    expectBuffer(Outcome::Loaded, 250, 1, {42});
}

// A named pipe nobody writes to would hold the host in open(2) for ever. Each load runs on a
// thread of its own; one that does not come back is let go by opening the pipe's writing end.
TEST_F(LoaderTest, NamedPipeIsRefusedWithoutWaitingForAWriter) {
    const std::filesystem::path fifo = dir_ / "wave.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::u16string path = utf16(fifo);
    for (const NamedLoader& loader : kLoaders) {
        installPrevious();
        auto load = std::async(std::launch::async, [&] { return loader.load(path.c_str()); });
        if (load.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << loader.name << " waits in open for a writer";
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_EQ(load.get(), -1) << loader.name;
        expectBuffer(Outcome::Kept, kPreviousRate, 3, {});
    }
}

// A device that never blocks on open is still opened and read as a file: /dev/zero gives a
// sampling rate of 0, which the binary loader refuses with its own result.
TEST_F(LoaderTest, CharacterDeviceIsStillOpenedAndRead) {
    EXPECT_EQ(LoadEEGbin(u"/dev/zero"), -2);
}

}  // namespace
}  // namespace loader_test
