#include "metadata.hpp"

namespace sorvenna::metadata {

// Not built yet: no metadata is read, so every source gives the empty record.
solver::SolveHints file_hints(const std::string&, std::size_t, std::size_t) { return {}; }
solver::SolveHints exif_hints(const std::string&, std::size_t, std::size_t) { return {}; }

}  // namespace sorvenna::metadata
