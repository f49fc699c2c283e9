#pragma once
// The vocabulary of the bar's and the page's messages (JSON texts posted by
// their scripts), as plain parsing and the one command that writes files by
// itself: the page's "overlayPng" with its layer files.
//
// Which messages are taken depends on what the page shows: setup commands
// only while the setup page is shown, page commands only while the solver's
// report is shown (the report carries outside catalogue data, and must not be
// able to install, pick files, start programs or close the app).
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job.hpp"

namespace brevant::messages {

// The nine layer keys, each naming the file overlay-{key}.png.
const std::array<std::string_view, 9>& layer_keys();

// The bar's command ({"bar": command}); nothing for a text that is not JSON
// or has no text "bar".
std::optional<std::string> bar_command(std::string_view text);

struct PageMessage {
    enum class Kind { Ignored, Setup, Page } kind = Kind::Ignored;
    std::string command;  // the "setup" or "cmd" text
    Json value;           // the whole message
};
// A page message sorted by its selector ("setup" first, then "cmd"), and
// ignored when its kind is not taken while the page shows what it shows.
PageMessage page_message(std::string_view text, bool setup_page_shown, bool report_shown);

// The host choices of a setup message's "hosts" object (a member that is not
// a boolean counts as false); nothing without the object.
struct HostChoices {
    bool photoshop = false, lightroom = false, affinity = false;
    bool operator==(const HostChoices&) const = default;
};
std::optional<HostChoices> host_choices(const Json& message);

// A "starLookup" with a text "id" and numbers "ra" and "dec" (degrees).
struct StarLookup {
    std::string id;
    double ra = 0, dec = 0;
};
std::optional<StarLookup> star_lookup(const Json& message);

// The "format" of "saveAs" ("jpeg" when missing or no text).
std::string save_format(const Json& message);

// One valid entry of "overlayPng"'s "layers": a known key and a title that
// is not blank (trimmed here).
struct LayerEntry {
    std::string key;
    std::string title;
    std::string data;  // the data URL
};
std::vector<LayerEntry> layer_entries(const Json& layers);

// Steps of "overlayPng" that write files: overlay.png from "data"; every
// earlier layer file and overlay-layers.json removed; the valid layers
// decoded, fitted to input.tif and written (in parallel when `parallel`),
// the empty or undecodable ones left out; overlay-layers.json listing the
// written ones in the message's order. Answers the entries listed.
std::vector<Json> write_overlay_message(const Job& job, const Json& message, bool parallel);

}  // namespace brevant::messages
