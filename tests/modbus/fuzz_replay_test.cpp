// Replays the Modbus fuzz target's seed corpus and kept regression inputs
// through its checks, without libFuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// The Modbus fuzz target's handler for one input. Its return value is ignored, so this test fails
// only through the target's own checks or a crash.
int ModbusOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

TEST(ModbusFuzzReplay, EverySeedAndRegression) {
    std::vector<fs::path> files;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(ZELFX_FUZZ_DIR) / kind / "modbus";
        if (fs::is_directory(dir)) {
            for (const auto& e : fs::directory_iterator(dir)) {
                files.push_back(e.path());
            }
        }
    }
    // directory_iterator yields no fixed order, so sorting keeps the replay order and the
    // SCOPED_TRACE output the same from run to run. An empty set fails, because finding no
    // directories under ZELFX_FUZZ_DIR would otherwise pass without checking anything.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.string());
        std::ifstream in(f, std::ios::binary);
        // Reads the whole file as raw bytes, since seeds are binary PDUs, not text.
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        ModbusOneInput(bytes.data(), bytes.size());
    }
}

}  // namespace
