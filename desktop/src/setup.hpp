#pragma once
// Installation and set-up decisions of brevant.
#include <filesystem>

namespace brevant::setup {

// Whether the running executable is a development build: its folder path
// contains "/target/", "\target\", "/host-rs/dist/" or "/host/dist/", or it
// lies inside the build tree this program was configured in.
bool dev_build();
// The same rule for a given executable folder and build tree.
bool dev_build_for(const std::filesystem::path& exe_dir, const std::filesystem::path& build_tree);

}  // namespace brevant::setup
