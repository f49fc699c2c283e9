// Fuzz target: the UCAC4 folder's text tables. The first byte picks the
// table (zone index, high proper motions, supplement links, Hipparcos
// supplement); the rest is the file. The supplement is read against links
// taken from its own lines, so lines get past the link check; its stars then
// go through the bright grid and a propagation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scratch_file.hpp"
#include "catalog/ucac4.hpp"

namespace {

// A plain decimal below 4e9, or nothing.
bool small_number(std::string_view s, std::uint32_t& v) {
    v = 0;
    if (s.empty() || s.size() > 9) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + std::uint32_t(c - '0');
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvenna::ucac4;
    if (size == 0) return 0;
    static fuzz_support::ScratchFile file("table.dat");
    const std::string& path = file.write(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        auto bins = read_zone_index(path);
        if (bins && bins->size() != kIndexRows) __builtin_trap();
        break;
    }
    case 1:
        (void)read_hpm(path);
        break;
    case 2:
        (void)read_supl_links(path);
        break;
    default: {
        SupplementLinks links;
        const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string_view::npos) end = text.size();
            const auto f = fields(text.substr(at, end - at));
            std::uint32_t rnm = 0, hip = 0;
            if (f.size() >= 3 && small_number(f[0], rnm) && small_number(f[2], hip)) links.emplace(rnm, hip);
            at = end + 1;
        }
        auto bright = read_hip_supplement(path, links);
        if (!bright) break;
        const auto grid = bright_grid(*bright);
        std::size_t placed = 0;
        for (const auto& cell : grid) placed += cell.size();
        if (placed != bright->size()) __builtin_trap();
        for (const auto& b : *bright) {
            const Position p = propagate(b.ra, b.dec, b.pmra, b.pmdec, 16);
            if (!(p.dec >= -1.5707963267948966 && p.dec <= 1.5707963267948966)) __builtin_trap();
        }
        break;
    }
    }
    return 0;
}
