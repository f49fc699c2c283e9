// The engine's FITS reader and writer: one- or three-plane primary arrays, written as 32-bit floats.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wcs.hpp"

namespace quillan::fits {

// Key to value text of every valued card, ordered by key; the last card of a repeated key wins.
using FitsHeader = wcs::HeaderCards;

struct FitsImage {
  std::vector<std::vector<float>> planes;  // one or three planes of width * height samples, file order
  std::size_t width = 0;
  std::size_t height = 0;
  FitsHeader header;
};

// A card written before the carried-over ones; the value is written exactly as given.
struct ExtraCard {
  std::string key;
  std::string value;
};

// The values read_fits gives: `physical` is BZERO + BSCALE x each stored sample, rounded to float;
// `unit` then divides those of an integer image by its full scale (integer_full_scale) as scale_to_unit
// does, with the same float results, in the same pass over the samples.
enum class Scale { physical, unit };

// One- or three-plane primary array of BITPIX 8, 16, 32, -32 or -64 from a regular file (read in
// parallel chunks) or anything else that reads as a stream (read whole first). Errors name the path.
std::expected<FitsImage, std::string> read_fits(const std::filesystem::path& path, Scale scale = Scale::physical);

// The largest physical value of an integer image (BZERO + BSCALE x the largest stored integer of
// BITPIX 8, 16 or 32: 255, 32767 or 65535 with BZERO 32768, ...); 0 for float images and headers
// without a usable BITPIX.
double integer_full_scale(const FitsHeader& header);
// Divides the planes of an integer image by its full scale, so that full scale reads 1; float images,
// and integer images whose full scale is not above 0, stay as read.
void scale_to_unit(FitsImage& image);
// Reads only the header blocks, never the pixels.
std::expected<FitsHeader, std::string> read_fits_header(const std::filesystem::path& path);

// A float FITS file of one or three planes. An existing regular file of that name is replaced by a new
// one; a symbolic link, or a file of several names, is written through. Into a regular file the samples
// are written in chunks side by side on the pool; anything else gets them in order.
std::expected<void, std::string> write_fits(const std::filesystem::path& path, std::size_t width,
                                            std::size_t height, std::span<const std::span<const float>> planes,
                                            const FitsHeader& header,
                                            const std::optional<ExtraCard>& extra = std::nullopt);
// Convenience form over owned planes.
std::expected<void, std::string> write_fits(const std::filesystem::path& path, std::size_t width,
                                            std::size_t height, const std::vector<std::vector<float>>& planes,
                                            const FitsHeader& header,
                                            const std::optional<ExtraCard>& extra = std::nullopt);

// A float FITS file of one or three planes written while its rows are made: open() writes the header,
// write_rows() rows [y0, y1) of every plane at their own offsets (in any order, each row once), finish()
// the padding once every row is in. Into a regular file only (replaced or written through as by
// write_fits); a writer left unfinished (or whose finish fails) removes its file. The file has the bytes write_fits writes for the same planes and cards.
class FitsRowWriter {
public:
  static std::expected<FitsRowWriter, std::string> open(const std::filesystem::path& path, std::size_t width,
                                                        std::size_t height, std::size_t planes,
                                                        const FitsHeader& header,
                                                        const std::optional<ExtraCard>& extra = std::nullopt);
  FitsRowWriter(FitsRowWriter&& other) noexcept;
  FitsRowWriter& operator=(FitsRowWriter&&) = delete;
  ~FitsRowWriter();

  // `planes` are the whole planes (width x height each); only rows [y0, y1) of them are read.
  std::expected<void, std::string> write_rows(std::span<const std::span<const float>> planes, std::size_t y0,
                                              std::size_t y1);
  std::expected<void, std::string> finish();

private:
  FitsRowWriter() = default;
  std::filesystem::path path_;
  int fd_ = -1;
  std::size_t width_ = 0, height_ = 0, planes_ = 0;
  std::size_t head_ = 0;  // header bytes
  std::size_t rows_ = 0;  // rows written so far
  bool finished_ = false;
};

}  // namespace quillan::fits
