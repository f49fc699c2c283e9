// Replays fuzz inputs without libFuzzer: every file named on the command line
// (folders are walked), and with --mutate also deterministic truncations and
// byte flips of each, so a regression of the corpus shows up as a crash here.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::vector<std::uint8_t>& b) { LLVMFuzzerTestOneInput(b.data(), b.size()); }

void mutate(std::vector<std::uint8_t> b) {
    const std::size_t n = b.size();
    // Truncations at a spread of lengths.
    for (std::size_t k = 0; k <= 32; ++k) run(std::vector<std::uint8_t>(b.begin(), b.begin() + std::ptrdiff_t(n * k / 32)));
    // Flips of single bytes to values that upset sizes and offsets.
    std::uint32_t x = 2463534242u;
    for (int i = 0; i < 300 && n > 0; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        std::size_t at = i < 150 ? x % std::min<std::size_t>(n, 512) : x % n;
        std::uint8_t keep = b[at];
        for (std::uint8_t v : {std::uint8_t(0), std::uint8_t(0xFF), std::uint8_t(keep ^ 0x80), std::uint8_t(keep + 1)}) {
            b[at] = v;
            run(b);
        }
        b[at] = keep;
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool with_mutations = false;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--mutate") {
            with_mutations = true;
            continue;
        }
        if (std::filesystem::is_directory(a)) {
            for (auto& e : std::filesystem::recursive_directory_iterator(a))
                if (e.is_regular_file()) files.push_back(e.path());
        } else {
            files.emplace_back(a);
        }
    }
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", f.c_str());
            return 1;
        }
        std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        run(b);
        if (with_mutations) mutate(b);
    }
    std::printf("%zu inputs replayed\n", files.size());
    return files.empty() ? 1 : 0;
}
