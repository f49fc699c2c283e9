// The models folder's manifest.json: records, loading with every consistency check, stage lookup and
// SHA-256 verification of model files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::fdml::manifest {

inline constexpr std::uint32_t MANIFEST_SCHEMA = 1;

struct ModelFile {
  std::string file;    // relative to the models folder
  std::string sha256;  // as the manifest writes it
};

struct SelectEntry {
  std::optional<std::string> plane;
  std::optional<std::string> map;
  float threshold = 0.0f;
};

struct ModelEntry {
  std::string version;
  std::map<std::string, ModelFile> files;  // precision name ("fp32", "fp16") to file
  std::vector<std::string> inputs;
  std::uint64_t image_channels = 0;
  std::string output;  // "stars", "starless", "image" or "image_u"
  std::uint64_t out_channels = 0;
  std::uint64_t tile = 512;
  std::uint64_t overlap = 64;
  std::uint64_t batch = 4;
  std::vector<std::string> pre;
  std::vector<std::string> post;
  std::optional<SelectEntry> select;
  std::optional<std::string> pipeline;
  std::optional<std::string> rgb;
  std::optional<std::string> rules;
  std::optional<float> two_pass;
  bool clamp_unit = true;
};

struct StageEntry {
  std::string model;
  std::map<std::string, float> cond;
  std::optional<float> grain;
};

struct Manifest {
  std::uint32_t schema = 0;
  std::string name;
  std::map<std::string, ModelEntry> models;
  std::map<std::string, StageEntry> stages;
  std::filesystem::path dir;  // the models folder it was read from
};

// The largest manifest.json read: a manifest names a few models in a few kilobytes.
inline constexpr std::uint64_t MANIFEST_MAX_BYTES = std::uint64_t{1} << 20;
// How deep the manifest's lists and objects may nest: its records go four levels down.
inline constexpr std::size_t MANIFEST_MAX_DEPTH = 64;
// The largest tile side a model may ask for, in pixels: a batch of such tiles must fit in memory.
inline constexpr std::uint64_t TILE_MAX = 8192;

// Reads "manifest.json" in `dir` (a regular file of at most MANIFEST_MAX_BYTES) and checks it.
std::expected<Manifest, std::string> load_manifest(const std::filesystem::path& dir);
std::expected<Manifest, std::string> parse_manifest(std::string_view text, const std::filesystem::path& dir);
std::expected<void, std::string> check_tile_geometry(std::uint64_t tile, std::uint64_t overlap);

// The stage's entry and the model it names (pointers into the manifest).
struct StageModel {
  const std::string* model_name = nullptr;
  const StageEntry* stage = nullptr;
  const ModelEntry* model = nullptr;
};
std::expected<StageModel, std::string> lookup_stage(const Manifest& manifest, std::string_view stage);

// Input channels of a model's session: one per input, except "image", which counts image_channels.
std::uint64_t model_in_channels(const ModelEntry& model);

// The largest model file a manifest may name: an ONNX model is one protocol-buffer message, which
// cannot exceed 2 GiB.
inline constexpr std::uint64_t MODEL_FILE_MAX_BYTES = std::uint64_t{2} << 30;

// Whether a manifest's file name stays inside the models folder by its text: one or more plain names
// joined by '/' (no absolute path, no empty, "." or ".." component).
bool is_plain_model_path(std::string_view file);

// Path of the model file of `precision`, after its SHA-256 matched the manifest.
// The file is opened inside the models folder (links that lead out of it are
// refused) and must be a regular file of at most MODEL_FILE_MAX_BYTES (digests remembered per
// process by path, length and modification time).
std::expected<std::filesystem::path, std::string> verify_model_file(const std::filesystem::path& dir,
                                                                    const ModelEntry& model,
                                                                    std::string_view precision);

// A model file read into memory once and verified from exactly those bytes, so that what is loaded is
// what was hashed.
struct VerifiedModel {
  std::filesystem::path path;
  std::shared_ptr<const std::vector<std::byte>> bytes;
};
std::expected<VerifiedModel, std::string> load_verified_model(const std::filesystem::path& dir,
                                                              const ModelEntry& model,
                                                              std::string_view precision);

// SHA-256 of a byte range as 64 lowercase hexadecimal characters.
std::string sha256_hex(const void* data, std::size_t size);

}  // namespace quillan::fdml::manifest
