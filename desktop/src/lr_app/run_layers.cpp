/*
 * Turns a run's gpuDevice option into an optional device name, and adds the two Round Stars layers
 * into one picture for the preview.
 */
#include <algorithm>
#include <cctype>

#include "lr_app/message_keys.hpp"
#include "lr_app/runs.hpp"

namespace brevant::lr_app {

std::optional<std::string> device_preference(const Json& options) {
    const auto d = key_text(options, "gpuDevice");
    if (!d) return std::nullopt;
    std::string low = *d;
    for (char& c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (low == "auto") return std::nullopt;
    // The lower-cased copy serves the comparison alone; the caller gets the name in its original
    // spelling.
    return d;
}

std::expected<lr_tiff::Planes, std::string> sum_round_layers(const lr_tiff::Planes& starless,
                                                             const lr_tiff::Planes& stars) {
    if (starless.width != stars.width || starless.height != stars.height || starless.rgb.size() != 3 ||
        stars.rgb.size() != 3)
        return std::unexpected(std::string("Round Stars layers differ in size"));
    const std::size_t n = starless.width * starless.height;
    lr_tiff::Planes out = starless;
    for (std::size_t c = 0; c < 3; ++c) {
        // Equal widths and heights don't prove that a plane is full, so its length is checked
        // before the loop below indexes up to n - 1.
        if (starless.rgb[c].size() < n || stars.rgb[c].size() < n)
            return std::unexpected(std::string("Round Stars layers differ in size"));
        // For example, 0.7 + 0.6 gives 1.3 and is stored as 1.0.
        for (std::size_t i = 0; i < n; ++i) out.rgb[c][i] = std::min(std::max(starless.rgb[c][i] + stars.rgb[c][i], 0.0f), 1.0f);
    }
    return out;
}

}  // namespace brevant::lr_app
