// Fuzz target: a models folder's manifest.json through the loader and its
// checks, then the stage lookups the runner makes and the model files'
// verification (the folder holds the manifest alone, which a manifest may
// name as a model file).
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fdml/manifest.hpp"
#include "scratch_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillan::fdml::manifest;
    static fuzz_support::ScratchFile file("manifest.json");
    file.write(data, size);
    const auto manifest = load_manifest(std::filesystem::path(file.path()).parent_path());
    if (!manifest) return 0;
    for (const auto& [name, stage] : manifest->stages) {
        const auto found = lookup_stage(*manifest, name);
        if (!found) continue;
        (void)model_in_channels(*found->model);
        (void)check_tile_geometry(found->model->tile, found->model->overlap);
    }
    (void)lookup_stage(*manifest, "starless");
    for (const auto& [name, model] : manifest->models)
        for (const auto& [precision, file] : model.files) (void)verify_model_file(manifest->dir, model, precision);
    return 0;
}
