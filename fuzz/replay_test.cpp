// Runs every file of a fuzz target's seed corpus and of its kept regression
// inputs through the target's checks. A failing check aborts with its
// message; the file being replayed is printed before it runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zelfuzz {
// Entry points of the fuzz targets linked into this test. The gate and link targets are always
// replayed; each other target is declared and tested only when its ZELFX_REPLAY_* macro is
// defined.
int GateOneInput(const uint8_t* data, size_t size);
int LinkOneInput(const uint8_t* data, size_t size);
#ifdef ZELFX_REPLAY_FXGATE
int ClientOneInput(const uint8_t* data, size_t size);
int ComputerLinkOneInput(const uint8_t* data, size_t size);
int Mc1eOneInput(const uint8_t* data, size_t size);
int SlmpOneInput(const uint8_t* data, size_t size);
int GateConfigOneInput(const uint8_t* data, size_t size);
int PayloadOneInput(const uint8_t* data, size_t size);
int CsvOneInput(const uint8_t* data, size_t size);
#endif
#ifdef ZELFX_REPLAY_HISTORY
int HistoryQueryOneInput(const uint8_t* data, size_t size);
#endif
#ifdef ZELFX_REPLAY_SPARKPLUG
int SparkplugOneInput(const uint8_t* data, size_t size);
#endif
}  // namespace zelfuzz

namespace {

namespace fs = std::filesystem;

// The files of fuzz/corpus/<target> and fuzz/regressions/<target>, sorted.
std::vector<fs::path> Inputs(const char* target) {
    std::vector<fs::path> files;
    // Corpus comes before regressions, and a missing directory is skipped. A target with neither
    // directory therefore yields an empty list, which its test's EXPECT_GT reports as a failure.
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(ZELFX_FUZZ_DIR) / kind / target;
        if (!fs::is_directory(dir)) {
            continue;
        }
        for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
            if (e.is_regular_file()) {
                files.push_back(e.path());
            }
        }
    }
    // Directory iteration order is unspecified, so sorting fixes the replay order. Sorting whole
    // paths keeps corpus before regressions, since ".../corpus/..." sorts before
    // ".../regressions/...".
    std::sort(files.begin(), files.end());
    return files;
}

size_t Replay(const char* target, int (*oneInput)(const uint8_t*, size_t)) {
    const std::vector<fs::path> files = Inputs(target);
    for (const fs::path& file : files) {
        // The name is flushed before the input runs, because a failing check aborts the process.
        // Without the flush, the buffered name of the offending file could be lost.
        std::printf("replaying %s\n", file.c_str());
        std::fflush(stdout);
        std::ifstream in(file, std::ios::binary);
        // The file is opened in binary mode and read through istreambuf_iterator, so every byte
        // reaches the target unchanged, including newlines and zeros.
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        // The return value is ignored; a failure shows up only as a check aborting inside the
        // target.
        oneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // This is the count of files replayed, not of files that passed.
    return files.size();
}

TEST(FuzzReplay, GateInputs) {
    EXPECT_GT(Replay("gate", zelfuzz::GateOneInput), 0u);
}

TEST(FuzzReplay, LinkInputs) {
    EXPECT_GT(Replay("link", zelfuzz::LinkOneInput), 0u);
}

#ifdef ZELFX_REPLAY_FXGATE
TEST(FuzzReplay, ClientInputs) {
    EXPECT_GT(Replay("client", zelfuzz::ClientOneInput), 0u);
}

TEST(FuzzReplay, ComputerLinkInputs) {
    EXPECT_GT(Replay("computer_link", zelfuzz::ComputerLinkOneInput), 0u);
}

TEST(FuzzReplay, Mc1eInputs) {
    EXPECT_GT(Replay("mc1e", zelfuzz::Mc1eOneInput), 0u);
}

TEST(FuzzReplay, SlmpInputs) {
    EXPECT_GT(Replay("slmp", zelfuzz::SlmpOneInput), 0u);
}

TEST(FuzzReplay, GateConfigInputs) {
    EXPECT_GT(Replay("gate_config", zelfuzz::GateConfigOneInput), 0u);
}

TEST(FuzzReplay, CsvInputs) {
    EXPECT_GT(Replay("csv", zelfuzz::CsvOneInput), 0u);
}

TEST(FuzzReplay, PayloadInputs) {
    EXPECT_GT(Replay("payload", zelfuzz::PayloadOneInput), 0u);
}
#endif

#ifdef ZELFX_REPLAY_HISTORY
TEST(FuzzReplay, HistoryQueryInputs) {
    EXPECT_GT(Replay("history_query", zelfuzz::HistoryQueryOneInput), 0u);
}
#endif

#ifdef ZELFX_REPLAY_SPARKPLUG
TEST(FuzzReplay, SparkplugInputs) {
    EXPECT_GT(Replay("sparkplug", zelfuzz::SparkplugOneInput), 0u);
}
#endif

}  // namespace
