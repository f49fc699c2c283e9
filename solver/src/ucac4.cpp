#include "ucac4.hpp"

namespace sorvenna::ucac4 {

// The catalogue reader is not built yet: no folder is ever found or opened,
// and the identity stage has no index stars to name.
std::expected<Ucac4Catalog, std::string> Ucac4Catalog::open(const std::string& root) {
    return std::unexpected(root + ": UCAC4 reader not built yet");
}

std::optional<std::string> find_root(const std::optional<std::string>&) { return std::nullopt; }

std::vector<CatalogIdentity> ucac4_identities(const index_format::StarIndex&, const solver::Solution&,
                                              std::size_t, std::size_t, const IdentityOptions&,
                                              const Ucac4Catalog*) {
    return {};
}

}  // namespace sorvenna::ucac4
