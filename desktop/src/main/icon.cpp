/*
 * Wraps the linked-in icon bytes and their separately defined length in a span, copying nothing.
 */
#include "main/icon.hpp"

#include <cstddef>

namespace brevant::embedded {
extern const std::uint8_t icon_png[];
extern const std::size_t icon_png_size;
}  // namespace brevant::embedded

namespace brevant::icon {

std::span<const std::uint8_t> png() { return {embedded::icon_png, embedded::icon_png_size}; }

}  // namespace brevant::icon
