// Fuzz target: the runner's option values. The first byte picks the option:
// --crop, --threads and an on/off switch take the rest as their value;
// --nebulae and --mask take it as the content of the file they name.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "options.hpp"
#include "run.hpp"
#include "scratch_file.hpp"

namespace {

void run_with(const std::vector<std::string>& args) {
    // Without --models the run stops right after its arguments are parsed.
    const quillan::starhush::StageServices services;
    std::ostringstream out, err;
    (void)quillan::starhush::run(args, services, out, err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillan;
    if (size == 0) return 0;
    const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
        case 0: (void)starhush::parse_crop(value); break;
        case 1: (void)starhush::parse_threads(value); break;
        case 2: run_with({"--halo-law", value, "--rim-fix", "off"}); break;
        case 3: {
            static fuzz_support::ScratchFile file("nebulae.json");
            run_with({"--nebulae", file.write(data + 1, size - 1)});
            break;
        }
        case 4: {
            static fuzz_support::ScratchFile file("mask");
            if (auto mask = options::load_sky_mask(file.write(data + 1, size - 1)))
                if (mask->plane.size() != mask->width * mask->height) __builtin_trap();
            break;
        }
    }
    return 0;
}
