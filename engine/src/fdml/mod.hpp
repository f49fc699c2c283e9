#pragma once
// The FD-ML stage entry: runs one manifest stage on one FITS image from the
// choice of the model file to the written results, and returns the run report.
// Also the process-wide session cache.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fdml/catalog.hpp"
#include "fdml/manifest.hpp"
#include "fdml/runtime.hpp"
#include "output.hpp"

namespace quillan::fdml {

// One cached session: the tile model and the lock a stage holds while it runs it.
struct SharedSession {
    std::mutex lock;
    std::unique_ptr<runtime::OnnxTileModel> model;
};

// The session for (model path, device, batch, tile), built on a miss outside
// the cache lock from the verified bytes (or from the file when none are given).
std::expected<std::shared_ptr<SharedSession>, std::string>
session_for_model(const std::filesystem::path& model, std::span<const std::byte> bytes,
                  std::size_t in_channels, std::size_t out_channels, std::size_t batch, std::size_t tile,
                  std::string_view device);

// Runs one stage: the model file chosen and verified, the input read, the
// memory budget applied, the pipeline run (again at fp32 after a non-finite
// model output), the results written (and the star layer when a path is given).
std::expected<output::RunReport, std::string>
run_fdml_stage(const manifest::Manifest& manifest, std::string_view stage, std::string_view label,
               const std::filesystem::path& input, const std::filesystem::path& output,
               const std::optional<std::filesystem::path>& stars, std::string_view device);

// The memory budget of a stage: the working copies the pipeline makes against
// 70 % of the physical RAM.
struct MemoryBudget {
    std::uint64_t ceiling = 0;
    std::uint64_t resident = 0;
    std::uint64_t alloc = 0;
    std::uint64_t projected = 0;
    bool proceed = true;
    std::string message;  // the stage message of the decision
};
MemoryBudget memory_budget(std::uint64_t physical, std::uint64_t resident, std::size_t planes,
                           std::size_t width, std::size_t height, std::string_view stage);

// Emits one "stage" record for a budget decision.
void report_verdict(std::string_view verdict, std::string_view effect, std::string_view detail);

// Catalogue star positions in the frame, read by the bright-star stage.
void set_catalog_positions(std::optional<CatalogPositions> positions);
std::optional<CatalogPositions> catalog_positions_copy();

// Disc rows appended by the star maps (written out with the debug dumps).
struct DiscRow {
    std::uint64_t index = 0;
    std::int64_t a = 0, b = 0, c = 0;
};
void append_disc_rows(std::span<const DiscRow> rows);

}  // namespace quillan::fdml
