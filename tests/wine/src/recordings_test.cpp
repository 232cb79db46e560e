// The recording readers on Windows: UTF-16 paths through CreateFileW, a record and its signal
// file found beside each other, and the system's own words for a file that is not there.
#include <string>

#include "gtest/gtest.h"
#include "vesk_sdk.h"

namespace {

// The test data as Wine sees it: Z: is the Unix root, and Windows takes '/' as a separator.
std::wstring dataPath(const char* name) {
    const std::string path = std::string("Z:") + VESK_RECORDINGS_DIR + "/wfdb/" + name;
    return std::wstring(path.begin(), path.end());
}

std::string lastError() {
    char text[512];
    GetLastLoadError(text, sizeof text);
    return text;
}

TEST(Recordings, Record100ReadsAndLoadsThroughTheWindowsFileApi) {
    const std::wstring path = dataPath("100s.hea");
    VeskSignalInfo info[2];
    ASSERT_EQ(GetWaveformFileSignals(path.c_str(), info, 2), 2) << lastError();
    EXPECT_STREQ(info[0].label, "MLII");
    EXPECT_EQ(info[0].sampleRate, 360.0);
    double first[3] = {};
    double rate = 0;
    ASSERT_EQ(ReadWaveformFile(path.c_str(), "V5", 0, 0, 0, first, 3, &rate), 3600) << lastError();
    EXPECT_EQ(first[0], -65.0);
    EXPECT_EQ(rate, 360.0);
    EXPECT_EQ(LoadWaveformFile(path.c_str(), "MLII", 1.0, 2.0, 1.0, 0.0), 720) << lastError();
}

TEST(Recordings, AMissingFileIsNamedWithTheSystemsReason) {
    const std::wstring path = dataPath("absent.hea");
    EXPECT_EQ(LoadWaveformFile(path.c_str(), nullptr, 0, 0, 1, 0), -1);
    const std::string text = lastError();
    EXPECT_NE(text.find("absent.hea cannot be opened: "), std::string::npos) << text;
    EXPECT_GT(text.size(), std::string("absent.hea cannot be opened: ").size() + 10) << text;
}

}  // namespace
