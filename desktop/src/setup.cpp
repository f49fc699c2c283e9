#include "setup.hpp"

#include <string>

#include "catalogs.hpp"
#include "paths.hpp"

#ifndef BREVANT_BUILD_TREE
#define BREVANT_BUILD_TREE ""
#endif

namespace brevant::setup {

namespace fs = std::filesystem;

bool dev_build_for(const fs::path& exe_dir, const fs::path& build_tree) {
    const std::string p = exe_dir.string() + "/";
    for (const char* marker : {"/target/", "\\target\\", "/host-rs/dist/", "/host/dist/"})
        if (p.find(marker) != std::string::npos) return true;
    if (build_tree.empty()) return false;
    return paths::is_within(catalogs::std_path(exe_dir), catalogs::std_path(build_tree));
}

bool dev_build() { return dev_build_for(paths::exe_dir(), BREVANT_BUILD_TREE); }

}  // namespace brevant::setup
