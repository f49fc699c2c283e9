#pragma once
// The HTML preview report, its embedded model text and the deep-sky list.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "detect.hpp"
#include "image.hpp"
#include "solver.hpp"
#include "ucac4.hpp"

namespace sorvenna::html {

// A JPEG picture for the report: the file's bytes and its pixel size.
struct JpegFrame {
    std::vector<std::uint8_t> bytes;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The solved camera model as one compact JSON object (tan, fisheye or
// cylinder, with the optional sip and warp blocks). Never fails.
std::string model_json(const solver::Solution& solution);

// SIP table of the given order: order + 1 rows of order + 1 numbers.
std::string sip_table_json(const std::array<std::array<double, 6>, 6>& table, std::uint64_t order);
// Warp displacement list, three decimals each; [] when empty.
std::string warp_table_json(std::span<const float> values);

// Writes the HTML report file.
std::expected<void, std::string> write_report(const image::LumaImage& picture,
                                              const solver::Solution& solution,
                                              std::span<const detect::DetectedStar> stars,
                                              std::uint64_t max_stars,
                                              std::span<const ucac4::CatalogIdentity> rows,
                                              const std::string& picture_path,
                                              const std::string& report_path,
                                              const std::optional<JpegFrame>& jpeg);

// Writes {"dso":[...]} with the annotation objects inside the frame.
std::expected<void, std::string> dso_json(std::uint64_t width, std::uint64_t height,
                                          const solver::Solution& solution,
                                          std::span<const detect::DetectedStar> stars,
                                          const std::string& path);

}  // namespace sorvenna::html
