#pragma once
// The index the benchmarks run against: SORVENNA_INDEX, else the default index
// of this build tree (build/<kind>/data/index, two levels above solver/tests/),
// opened once per process.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "index_format.hpp"

namespace sorvenna::bench {

inline std::string index_path() {
    if (const char* p = std::getenv("SORVENNA_INDEX")) return p;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path().parent_path().parent_path() / "data" / "index").string();
}

// Null when the index cannot be opened.
inline const index_format::StarIndex* shared_index() {
    static auto idx = index_format::open_index(index_path());
    return idx ? &*idx : nullptr;
}

}  // namespace sorvenna::bench
