// Helpers of the tests that run stages: a models folder over the generated test models, random and
// written input frames, and the starhush program run with its output caught.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fdml/manifest.hpp"
#include "fits.hpp"

namespace quillan::test {

inline const std::filesystem::path kModels = QUILLAN_TEST_MODELS_DIR;

struct StageSetup {
    std::string model;
    std::uint64_t tile = 64;
    std::uint64_t overlap = 8;
    std::string stage = "denoise";
};

// A models folder whose manifest maps one stage to one of the generated
// models, with the wanted tile geometry; the model files are copied in (a
// manifest names files inside its own folder only).
inline fdml::manifest::Manifest models_for(const std::filesystem::path& dir, const StageSetup& s,
                              const std::function<void(nlohmann::json&)>& edit = {}) {
    std::ifstream in(kModels / "manifest.json");
    nlohmann::json m = nlohmann::json::parse(in);
    std::filesystem::create_directories(dir);
    for (auto& [name, model] : m["models"].items())
        for (auto& [precision, file] : model["files"].items()) {
            const std::string f = file["file"].get<std::string>();
            std::filesystem::copy_file(kModels / f, dir / f, std::filesystem::copy_options::skip_existing);
        }
    m["models"][s.model]["tile"] = s.tile;
    m["models"][s.model]["overlap"] = s.overlap;
    m["stages"] = {{s.stage, {{"model", s.model}}}};
    if (edit) edit(m);
    std::ofstream(dir / "manifest.json") << m.dump(2);
    auto loaded = fdml::manifest::load_manifest(dir);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    return loaded ? std::move(*loaded) : fdml::manifest::Manifest{};
}

inline std::vector<std::vector<float>> random_planes(std::size_t count, std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    std::vector<std::vector<float>> planes(count, std::vector<float>(n));
    for (std::vector<float>& p : planes)
        for (float& v : p) v = d(rng);
    return planes;
}

inline std::filesystem::path write_input(const std::filesystem::path& path, const std::vector<std::vector<float>>& planes,
                                  std::size_t w, std::size_t h) {
    quillan::fits::FitsHeader header{{"OBJECT", "M 31"}};
    auto written = quillan::fits::write_fits(path, w, h, planes, header);
    EXPECT_TRUE(written) << (written ? "" : written.error());
    return path;
}

struct Ran {
    int status = -1;
    std::string out, err;
};

// Runs the starhush program with its output streams caught in files.
inline Ran run_starhush(const std::filesystem::path& dir, const std::string& args) {
    const char* bin = std::getenv("STARHUSH_BIN");
    if (bin == nullptr) return {};
    const auto out = dir / "stdout.txt";
    const auto err = dir / "stderr.txt";
    const std::string command = fmt::format("'{}' {} > '{}' 2> '{}'", bin, args, out.string(), err.string());
    const int rc = std::system(command.c_str());
    const auto slurp = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
}

}  // namespace quillan::test
