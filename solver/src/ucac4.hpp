#pragma once
// The UCAC4 catalogue folder, its reader and the identity stage that names
// the index stars of a solved field.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "index_format.hpp"
#include "solver.hpp"

namespace sorvenna::ucac4 {

// An opened catalogue folder.
class Ucac4Catalog {
public:
    // Opens the catalogue under root.
    static std::expected<Ucac4Catalog, std::string> open(const std::string& root);

    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// The root folder of a complete catalogue (the explicit --ucac4 value when
// given, else the well-known places), or nothing. Prints nothing.
std::optional<std::string> find_root(const std::optional<std::string>& explicit_path);

// One named star of the solved field.
struct CatalogIdentity {
    std::string label;
    double ra_deg = 0;
    double dec_deg = 0;
    std::uint64_t star = 0;   // 1-based number in the tier's star block
    float magnitude = 0;
};

// How the identity stage selects and searches (passed by name on purpose).
struct IdentityOptions {
    bool magnitude_filter = false;  // --stars-catalog-out given and --html not given
    double epoch = 0;               // --epoch, 0 when absent
    double margin = 1.0;
    double magnitude_limit = 11.5;  // --stars-catalog-mag
};

// Rows for the index stars around the solved frame, in cone-query order.
std::vector<CatalogIdentity> ucac4_identities(const index_format::StarIndex& index,
                                              const solver::Solution& solution, std::size_t width,
                                              std::size_t height, const IdentityOptions& options,
                                              const Ucac4Catalog* catalog);

}  // namespace sorvenna::ucac4
