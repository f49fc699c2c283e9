/*
 * Lets the environment override the path, an empty value counting as unset, and otherwise climbs
 * from the running program's own location.
 */
#include "default_index.hpp"

#include <cstdlib>
#include <filesystem>

namespace sorvenna::testing {

std::string default_index_path() {
    if (const char* p = std::getenv("SORVENNA_INDEX"); p && *p) return p;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // From build/<kind>/solver/tests/prog the three parents give build/<kind>.
    return (exe.parent_path().parent_path().parent_path() / "data" / "index").string();
}

const index_format::StarIndex* default_index() {
    // The path is settled on the first call; later environment changes have no effect.
    static const auto idx = index_format::open_index(default_index_path());
    return idx ? &*idx : nullptr;
}

}  // namespace sorvenna::testing
