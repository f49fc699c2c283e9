#pragma once
// Shared pieces of the codec files.
#include "codecs.hpp"

namespace brevant::codecs::detail {

// `limit`: the most bytes of samples a picture may decode to (kMaxDecodeBytes, or kNoDecodeLimit).
std::expected<PictureInfo, std::string> tiff_decode_rows(const std::filesystem::path* path,
                                                         std::span<const std::uint8_t> bytes, const InfoSink& info,
                                                         const RowSink& rows, std::uint64_t limit);
std::expected<PictureInfo, std::string> png_decode_rows(std::span<const std::uint8_t> bytes, const InfoSink& info,
                                                        const RowSink& rows, std::uint64_t limit);
std::expected<PictureInfo, std::string> jpeg_decode_rows(std::span<const std::uint8_t> bytes, const InfoSink& info,
                                                         const RowSink& rows, std::uint64_t limit);

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> tiff_size(const std::filesystem::path& path);
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> png_size(std::span<const std::uint8_t> head);
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> jpeg_size(std::span<const std::uint8_t> bytes);

// Checks the layout against the decode limit.
std::expected<void, std::string> check_layout(const PictureInfo& info, std::uint64_t limit);

}  // namespace brevant::codecs::detail
