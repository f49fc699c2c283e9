#pragma once
// The engine's bridge to ONNX Runtime: the process-wide environment, the
// execution-provider policy, the session builder, and the tile model through
// which the tiled run feeds a session batches of square tiles.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct OrtSession;

namespace quillan::fdml::manifest {
struct ModelEntry;
}

namespace quillan::fdml::runtime {

// A network that runs on batches of square tiles. Tensors are float32,
// [n, channels, tile, tile], last index fastest, tile after tile.
class TileModel {
public:
    virtual ~TileModel() = default;
    virtual std::size_t in_channels() const = 0;
    virtual std::size_t out_channels() const = 0;
    // The fixed batch the network's input tensor has.
    virtual std::size_t batch_size() const = 0;
    // True when a run computes on the machine's own cores (false for a model on a device of its own).
    virtual bool runs_on_host_cores() const { return true; }
    // Runs n tiles (1 <= n <= batch_size()); input holds at least
    // n * in_channels * tile^2 values. Returns n * out_channels * tile^2 values.
    virtual std::expected<std::vector<float>, std::string>
    run_tiles(std::span<const float> input, std::size_t n, std::size_t tile) = 0;
    // The same into `output` (resized to the result), so that a caller that
    // runs tile after tile can hand back the same storage every time.
    virtual std::expected<void, std::string>
    run_tiles_into(std::span<const float> input, std::size_t n, std::size_t tile, std::vector<float>& output) {
        auto result = run_tiles(input, n, tile);
        if (!result) return std::unexpected(std::move(result.error()));
        output = std::move(*result);
        return {};
    }
};

// Provider names: "cpu" or "coreml", nothing else.
// Device "cpu" gives "cpu"; any other device gives "cpu" when the
// QUILLAN_FDML_EP value, trimmed of white space, is exactly "cpu", or when the
// runtime has no CoreML provider; else "coreml".
std::string provider_policy(std::string_view device, std::string_view ep_value,
                            bool coreml_available);

// provider_policy with QUILLAN_FDML_EP and what this runtime really offers.
std::string provider_for_device(std::string_view device);

// True when the runtime offers the named execution provider
// ("CoreMLExecutionProvider", "CPUExecutionProvider", ...).
bool runtime_has_provider(std::string_view ort_provider_name);

// The CoreML model cache: per-model folder name "{stem}-{size}-{mtime}-b{batch}-t{tile}"
// and the cache root (QUILLAN_FDML_COREML_CACHE, else
// Library/Caches/Farrowdeep/fdml-coreml under HOME, USERPROFILE or ".").
std::string coreml_cache_folder_name(const std::filesystem::path& model, std::size_t batch,
                                     std::size_t tile);
std::filesystem::path coreml_cache_root();

// The CoreML provider options in the order they are handed over; the model
// cache folder is created here and "ModelCacheDirectory" is left out when it
// cannot be.
std::vector<std::pair<std::string, std::string>>
coreml_provider_options(const std::filesystem::path& model, std::size_t tile);

// One built inference session and what the tile runner needs to feed it.
class OnnxTileModel final : public TileModel {
public:
    OnnxTileModel(const OnnxTileModel&) = delete;
    OnnxTileModel& operator=(const OnnxTileModel&) = delete;
    ~OnnxTileModel() override;

    std::size_t in_channels() const override { return in_channels_; }
    std::size_t out_channels() const override { return out_channels_; }
    std::size_t batch_size() const override { return batch_size_; }
    bool runs_on_host_cores() const override { return provider_ == "cpu"; }
    std::expected<std::vector<float>, std::string>
    run_tiles(std::span<const float> input, std::size_t n, std::size_t tile) override;
    std::expected<void, std::string>
    run_tiles_into(std::span<const float> input, std::size_t n, std::size_t tile,
                   std::vector<float>& output) override;

    const std::string& provider() const { return provider_; }
    const std::string& input_name() const { return input_name_; }
    const std::vector<std::string>& output_names() const { return output_names_; }

private:
    friend std::expected<std::unique_ptr<OnnxTileModel>, std::string>
    build_session_from(const std::filesystem::path&, std::span<const std::byte>, std::size_t,
                       std::size_t, std::size_t, std::size_t, std::string_view);
    OnnxTileModel() = default;

    std::shared_ptr<void> env_;  // keeps the process-wide environment alive
    OrtSession* session_ = nullptr;
    std::vector<std::string> output_names_;
    std::string input_name_;
    std::string provider_;
    std::size_t in_channels_ = 0;
    std::size_t out_channels_ = 0;
    std::size_t batch_size_ = 1;
    // Output 0 is declared as exactly [1, out_channels, tile, tile] floats: the runtime then writes it
    // straight into the caller's buffer, not into one of its own that is copied out afterwards.
    bool bound_output_ = false;
    // The full-size batch for calls with fewer tiles than the batch; kept
    // between calls (the model is used by one thread at a time).
    std::vector<float> batch_input_;
};

// Builds a session from a model file. The batch is always 1 whatever the caller
// asks; the free dimensions "n", "h", "w" are fixed to 1, tile, tile. With
// provider "coreml" the CoreML provider is appended (failures ignored).
std::expected<std::unique_ptr<OnnxTileModel>, std::string>
build_session(const std::filesystem::path& model, std::size_t in_channels,
              std::size_t out_channels, std::size_t batch, std::size_t tile,
              std::string_view device);

// The same from model bytes already in memory (the bytes that were verified);
// the path only names the file in messages and in the CoreML cache folder.
std::expected<std::unique_ptr<OnnxTileModel>, std::string>
build_session_from(const std::filesystem::path& model, std::span<const std::byte> bytes,
                   std::size_t in_channels, std::size_t out_channels, std::size_t batch,
                   std::size_t tile, std::string_view device);

// The model file a stage runs: the verified path, "fp16" or "fp32", and the
// manifest's sha256 text of that file as written.
struct ModelChoice {
    std::filesystem::path path;
    std::string precision;
    std::string sha256;
    // The file's bytes as they were verified; the session is built from them.
    std::shared_ptr<const std::vector<std::byte>> bytes;
};

// Precision policy (QUILLAN_FDML_PRECISION, trimmed): with provider "coreml"
// "fp16" when listed unless the value is "fp32"; with "cpu" "fp32" unless the
// value is "fp16" and an "fp16" file is listed. The file is then verified.
std::expected<ModelChoice, std::string>
choose_model_file(const std::filesystem::path& models_dir, const manifest::ModelEntry& entry,
                  std::string_view device);
std::expected<ModelChoice, std::string>
fp32_model_file(const std::filesystem::path& models_dir, const manifest::ModelEntry& entry);

// The variant choose_model_file asks for, without verifying anything.
std::string wanted_precision(const manifest::ModelEntry& entry, std::string_view provider);

}  // namespace quillan::fdml::runtime
