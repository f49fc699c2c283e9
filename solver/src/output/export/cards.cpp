// The WCS header cards of a solution and their provenance.
#include "output/export.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/text.hpp"

namespace sorvenna::exports {

namespace {

// A real in fixed point with `decimals` digits; a value that is not finite
// would make the card unreadable and is written as 0.
std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) v = 0.0;
    return fmt::format("{:.{}f}", v, decimals);
}

// Length of the UTF-8 sequence that starts with byte b (1 for stray bytes).
std::size_t sequence_length(unsigned char b) {
    if (b >= 0xF0 && b <= 0xF4) return 4;
    if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
    if (b >= 0xC2) return 2;
    return 1;
}

// Words of a line: the runs between white space, with white space as trim
// knows it (ASCII blanks and controls and the encoded Unicode spaces).
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    std::size_t i = 0;
    while (i < line.size()) {
        // Steps by whole UTF-8 sequences, because a blank of several bytes can only be recognised
        // when trim gets all of it at once. The min cuts a sequence that the end of the line
        // breaks off, so i stops exactly at line.size().
        const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(line[i])), line.size() - i);
        const bool blank = text::trim(line.substr(i, n)).empty();
        if (blank && start != std::string_view::npos) {
            out.push_back(line.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!blank && start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    // A word that runs to the end of the line meets no blank that would close it in the loop.
    if (start != std::string_view::npos) out.push_back(line.substr(start));
    return out;
}

}  // namespace

// The struct is static, so the reference and the views in it stay valid for the whole run and
// callers may keep them.
const MakerTexts& maker_texts() {
    static constexpr MakerTexts texts{
        "Harrowick",
        "(c) Harrowick",
        "All rights reserved",
        {"Copyright (c) Harrowick. All rights reserved.",
         "Sorvenna is proprietary software and may be used only under the terms of its licence agreement.",
         "https://www.harrowick.example/sorvenna",
         "For licensing questions write to licensing@harrowick.example."},
    };
    return texts;
}

std::vector<std::string> history_lines(std::string_view notice) {
    std::vector<std::string> out;
    // Text is packed only within one line of the notice; a line feed always starts a new HISTORY
    // line, even when the one before has room.
    for (std::string_view raw : text::split(notice, '\n')) {
        const std::string_view line = text::trim(raw);
        if (line.empty()) continue;
        std::string current;
        for (std::string_view w : words(line)) {
            // The first word is taken whatever its length, which is how an overlong word gets a
            // line to itself without being split. Later words count one more byte for the joining
            // blank: a line of 57 bytes still takes a word of 11 (57 + 1 + 11 = 69) but not one of
            // 12, which would make 70.
            if (current.empty()) {
                current = w;
            } else if (current.size() + 1 + w.size() < 70) {
                current += ' ';
                current += w;
            } else {
                out.push_back(std::move(current));
                current = w;
            }
        }
        if (!current.empty()) out.push_back(std::move(current));
    }
    return out;
}

std::vector<fits::FitsCard> wcs_header_cards(const solver::Solution& s) {
    const MakerTexts& m = maker_texts();
    std::vector<fits::FitsCard> cards;
    // The 20 covers the 14 cards added here around the solution's own and leaves room for six
    // HISTORY lines; more would only cost a reallocation.
    cards.reserve(s.cards.size() + 20);
    cards.push_back({"WCSAXES", "2", "Number of WCS axes"});
    cards.push_back({"RADESYS", fits::quote("ICRS"), "Reference frame"});
    cards.push_back({"EQUINOX", "2000.0", "Coordinate equinox"});
    cards.insert(cards.end(), s.cards.begin(), s.cards.end());
    cards.push_back({"VXCAT", fits::quote("UCAC4"), "Astrometric reference catalog"});
    cards.push_back({"VXEPOCH", fixed(2000.0, 1), "Reference catalog epoch"});
    cards.push_back({"VXOWNER", fits::quote(m.owner), "Sorvenna owner"});
    cards.push_back({"VXCOPYRT", fits::quote(m.copyright), std::string(m.rights)});
    cards.push_back({"VXRMS", fixed(s.rms_arcsec, 6), "Astrometric RMS [arcsec]"});
    cards.push_back({"VXMATCH", std::to_string(s.n_matches), "Matched reference stars"});
    cards.push_back({"VXNPRD", std::to_string(s.n_predicted), "Predicted reference stars"});
    cards.push_back({"VXFOV", fixed(s.tier_fov_deg, 6), "Matched index tier FOV [deg]"});
    cards.push_back({"VXSCALE", fixed(s.scale_arcsec_px, 9), "Solved scale [arcsec/px]"});
    cards.push_back({"VXROT", fixed(s.rotation_deg, 7), "Solved rotation [deg]"});
    cards.push_back({"VXPARITY", std::to_string(s.parity), "Solved image parity"});
    // Joined with blanks and not with line feeds, so that history_lines sees a single line and
    // packs words across the borders of the four texts.
    const std::string notice = fmt::format("{} {} {} {}", m.notices[0], m.notices[1], m.notices[2], m.notices[3]);
    // The empty comment makes fits_image_bytes leave out the " / " part. With the 10 bytes of
    // "HISTORY = " a line of 69 bytes ends at column 79, inside the 80 of a card.
    for (std::string& line : history_lines(notice)) cards.push_back({"HISTORY", std::move(line), ""});
    return cards;
}

}  // namespace sorvenna::exports
