#pragma once
// The plug-in lists' shared pieces inside the setup module.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "job.hpp"

namespace brevant::setup {

// Held around every read-modify-write of a PS.json in this process.
std::mutex& plugin_list_lock();

// A list read for rewriting: a missing or blank file is a fresh list
// {"plugins": []}; a file that exists but cannot be read or is not UTF-8 is
// "{path}: cannot be read ({error})"; bad JSON "{path}: invalid JSON ({})".
std::expected<Json, std::string> read_list_for_update(const std::filesystem::path& list);

}  // namespace brevant::setup
