// Fuzz target: the .vxidx index reader, then the reads the search makes of an
// opened index: cone queries on every tier and the pattern table's order check.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "catalog/index_format.hpp"
#include "catalog/kdtree.hpp"
#include "scratch_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvenna::index_format;
    static fuzz_support::ScratchFile file("index.vxidx");
    auto index = open_index(file.write(data, size));
    if (!index) return 0;
    std::vector<CatalogHit> hits;
    static constexpr Vec3 directions[] = {{1, 0, 0}, {0, 0, 1}, {0.6, -0.48, -0.64}};
    for (std::size_t k = 0; k < index->tier_count(); ++k) {
        const auto blocks = IndexTier::blocks(*index, k);
        for (const auto& d : directions) {
            hits.clear();
            IndexTier::cone_stars(blocks, d, 0.2, 25.0, hits);
            for (const auto& h : hits)
                if (h.star >= blocks.stars.size()) __builtin_trap();
        }
        (void)sorvenna::kdtree::check_order(blocks.patterns);
    }
    return 0;
}
