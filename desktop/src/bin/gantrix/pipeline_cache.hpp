#pragma once
// The pipeline-cache file of the GPU context: one file per adapter and shader
// version holding the opaque blob that a WebGPU implementation with a
// pipeline-cache feature hands out. The blob is read once before the
// pipelines are made, offered back to the implementation, and stored at most
// once afterwards. Every failure here is silent: the cache only saves time.
//
// The folder is "gpu-cache" inside `QY_SUPPORT_ROOT` when that is set and not
// empty; otherwise the per-user "loomstead/qy-gpu-cache" inside
// `XDG_CACHE_HOME` (default `$HOME/.cache`), mode 0700 and owned by the user,
// never a shared temporary folder. Files are written to a temporary name
// made exclusively (no symlink followed) and renamed onto the cache name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gantrix {

// 64-bit FNV-1a, continuing from `h` (the offset basis by default).
inline constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
uint64_t fnv1a(std::string_view bytes, uint64_t h = kFnvOffset);

// FNV-1a over the shader texts in order, then the version text, as one stream.
uint64_t shader_source_hash(std::span<const std::string_view> texts, std::string_view version);

// "{vendor:04x}_{device:04x}_{backend}_{name hash:016x}_{source hash:016x}.bin".
std::string cache_file_name(uint32_t vendor, uint32_t device, std::string_view backend, std::string_view adapter_name,
                            uint64_t source_hash);

// The temporary name beside it: "bin" replaced by "tmp." and the process id.
std::string cache_temp_name(const std::string& file_name, long pid);

// The folder from the environment; nothing when neither QY_SUPPORT_ROOT nor
// XDG_CACHE_HOME nor HOME gives one.
std::optional<std::filesystem::path> cache_folder_from_env();

// What the GPU context needs of an implementation's pipeline cache.
class PipelineCacheProvider {
public:
    virtual ~PipelineCacheProvider() = default;
    // Offers the stored blob (possibly empty); foreign or stale data is the
    // implementation's to drop.
    virtual void seed(std::span<const uint8_t> blob) = 0;
    // The cache's data after the pipelines were made.
    virtual std::vector<uint8_t> data() = 0;
};

// The whole file, or empty on any failure; a symlink at the name is not followed.
std::vector<uint8_t> read_cache_file(const std::filesystem::path& file);

// Stores `data` as `folder`/`file_name` unless it is empty or equals `previous`
// byte for byte. `per_user` folders are made 0700 and must be owned by the
// user and not be symlinks; others are made 0777 before the mask. Returns
// true when the file was written.
bool save_cache_file(const std::filesystem::path& folder, bool per_user, const std::string& file_name,
                     std::span<const uint8_t> data, std::span<const uint8_t> previous);

// The whole cycle around making the pipelines: `load` before, `store` after.
struct PipelineCacheFile {
    std::filesystem::path folder;
    bool per_user = true;
    std::string file_name;
    std::vector<uint8_t> loaded;

    void load(PipelineCacheProvider& p);
    bool store(PipelineCacheProvider& p) const;
};

// The folder and per-user flag from the environment, with the file name.
std::optional<PipelineCacheFile> pipeline_cache_file_for(uint32_t vendor, uint32_t device, std::string_view backend,
                                                         std::string_view adapter_name, uint64_t source_hash);

}  // namespace gantrix
