/*
 * Declares two drawing calls for a solved picture, both of which take a path and return either
 * nothing or an error message; the grid call also takes the luma picture itself and a second path
 * for it.
 */
#pragma once
// The coordinate-grid picture and the annotated overlay.
#include <cstdint>
#include <expected>
#include <string>

#include "image.hpp"
#include "solver.hpp"

namespace sorvenna::overlay {

std::expected<void, std::string> render_grid(const image::LumaImage& picture, const solver::Solution& solution,
                                             const std::string& path, std::uint64_t grid_size, bool labels,
                                             const std::string& picture_path);

std::expected<void, std::string> render_overlay(std::uint64_t width, std::uint64_t height,
                                                const solver::Solution& solution, const std::string& path,
                                                bool labels);

}  // namespace sorvenna::overlay
