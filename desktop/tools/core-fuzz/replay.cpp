// Runs a fuzz target without libFuzzer over every file of the folders named on
// the command line, each whole, cut short at 17 lengths and with 96 single
// bytes changed (positions from a fixed generator), so a corpus regression
// fails the test run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    std::size_t files = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(argv[i])) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ++files;
            LLVMFuzzerTestOneInput(b.data(), b.size());
            for (std::size_t k = 0; k < 17; ++k) LLVMFuzzerTestOneInput(b.data(), b.size() * k / 17);
            std::uint64_t s = 0x9E3779B97F4A7C15ull;
            for (int m = 0; m < 96 && !b.empty(); ++m) {
                s = s * 6364136223846793005ull + 1442695040888963407ull;
                const std::size_t at = (s >> 33) % b.size();
                const std::uint8_t keep = b[at];
                b[at] = std::uint8_t(m % 3 == 0 ? 0xFF : m % 3 == 1 ? 0x00 : keep ^ 0x40);
                LLVMFuzzerTestOneInput(b.data(), b.size());
                b[at] = keep;
            }
        }
    }
    std::printf("replayed %zu corpus files\n", files);
    return files ? 0 : 1;
}
