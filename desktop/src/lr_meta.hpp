#pragma once
// Sky metadata for Lightroom: catalogue designations (recognised, printed,
// compared and varied for keywords), the deep-sky objects and constellations
// in a solved frame, the plate metadata object of `lr-metadata.json`, and the
// facts of FITS and XISF headers with the TIFF description built from them.
//
// Texts are UTF-8. Letter case is folded for ASCII letters only. White space
// is Unicode White_Space. Nothing here reports an error: missing or malformed
// input only makes the results smaller.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job.hpp"

namespace brevant::lr_meta {

// ---- catalogue identifiers -----------------------------------------------------------------------

// The text with tab, line feed, carriage return and " * , / ; < > \ | turned
// into spaces, and every white-space run made one ASCII space, trimmed.
std::string sanitize_kw_text(std::string_view s);
// A Sharpless 2 designation ("Sh2-155", "SH 2-155", "sh2155", 1..313): its
// number without leading zeros.
std::optional<std::string> parse_sharpless_num(std::string_view s);
// Whether the text is nothing but a catalogue designation ("M31", "NGC 7000",
// "Messier 31", "sh 2-155").
bool is_pure_catalog_token(std::string_view s);
// The printed form of a designation ("ngc7000" → "NGC 7000", "b33" → "B33",
// "Sh 2 - 155" → "Sh2-155"); none for anything else.
std::optional<std::string> pretty_catalog_id(std::string_view raw);
// The comparison key: the printed form without white space and "-", upper
// case ("NGC7000", "SH2155").
std::optional<std::string> canonical_id_key(std::string_view s);
// The keyword variants with and without the space ("NGC7000", "NGC 7000");
// for Sharpless "Sh2-155", "Sh 2-155", "SH2155".
std::vector<std::string> space_toggled_variants(std::string_view s);
// A leading designation and the descriptive rest ("NGC 7000 North America
// Nebula" → ("NGC 7000", "North America Nebula")).
std::optional<std::pair<std::string, std::string>> split_leading_catalog_and_common(std::string_view s);
// The keys an object can be found under: its name's, the leading
// designation's of its name, each alias's (repeats kept).
std::vector<std::string> candidate_canonical_keys(std::string_view name, std::span<const std::string> aliases);

// ---- deep-sky objects in the frame -------------------------------------------------------------------

struct DsoCandidate {
    std::string name;
    std::optional<std::string> common;
    std::vector<std::string> ids;
    double mag = 25.0;
    double radius = 0.0;
    std::uint8_t tier = 7;
};

// The catalogue tier: 0 Messier, 1 NGC, 2 IC, 3 Sharpless, 4 Barnard, 5 van
// den Bergh, 6 Arp, 7 others.
std::uint8_t dso_tier(std::string_view name, std::string_view kind);

// Adds the candidate, or merges it into the entry it duplicates (same
// lower-cased name, else a shared designation key).
void register_or_merge_candidate(std::vector<DsoCandidate>& list, std::map<std::string, std::size_t>& by_name,
                                 std::map<std::string, std::size_t>& by_key, DsoCandidate candidate);

// The ranked deep-sky objects of the job's `preview.json` and
// `field-dsos.json` in the frame (at most 25): their display labels, and for
// each {"name": label, "synonyms": [...]}. Width and height in pixels (0 when
// unknown), centre and search radius in degrees.
std::pair<std::vector<std::string>, std::vector<Json>> extract_in_frame_dsos(const std::filesystem::path& job_dir,
                                                                            double width_px, double height_px,
                                                                            double ra_deg, double dec_deg,
                                                                            double radius_deg);

// ---- constellations in the frame --------------------------------------------------------------------

// The constellations of the job's `field-constellations.json` whose figures
// or labels come near the centre: at most 8 names in byte order.
std::vector<std::string> extract_in_frame_constellations(const std::filesystem::path& job_dir, double ra_deg,
                                                         double dec_deg, double radius_deg);

// ---- plate metadata ---------------------------------------------------------------------------------

struct Written {
    Json value;
    bool written = false;  // whether `lr-metadata.json` was stored
    std::string error;     // why it was not
};

// The plate metadata of the job's solved result (`sorvenna.json`, else
// `hh_work/solve/layer_sorvenna.json`), written to `lr-metadata.json`; none
// when the job holds no solved result.
std::optional<Written> extract_plate_metadata(const std::filesystem::path& job_dir, std::string_view tool);
// The minimal {"plate_solved": false, "tool": tool}, written to `lr-metadata.json`.
Written write_tool_metadata(const std::filesystem::path& job_dir, std::string_view tool);

std::string format_ra_hms(double ra_deg);   // "05h 35m 17.3s"
std::string format_dec_dms(double dec_deg); // "-05° 23′ 28″"
std::string format_fov(std::string_view projection, std::optional<double> theta_corner_deg, double width,
                       double height, double scale_arcsec_px);
// The items joined with ", " into at most 480 bytes, ", …" when some are left out.
std::string join_capped_items(std::span<const std::string> items);

// ---- FITS and XISF headers ----------------------------------------------------------------------------

// The eight header facts ("object", "date_obs", "telescope", "instrument",
// "exptime", "gain", "ra", "dec") of a FITS or XISF file; {} when the file is
// neither or unreadable.
Json extract_fits_header_metadata(const std::filesystem::path& path);
Json build_fits_meta_json(const std::map<std::string, std::string>& keywords);
bool is_tracked_fits_key(std::string_view key);
std::string clean_fits_keyword_value(std::string_view raw);
// "2024-03-05T21:14:07.25" → "2024:03:05 21:14:07".
std::optional<std::string> fits_date_obs_to_tiff_datetime(std::string_view date_obs);
// The one-line ASCII description: plate facts when solved, then header facts, joined with " | ".
std::optional<std::string> build_fits_tiff_description(const Json& header, const Json& plate);
std::string to_ascii_desc_piece(std::string_view s);
std::string xml_escape(std::string_view s);
// Appends the trimmed keyword unless its lower-cased form is in `seen`.
void push_unique_subject(std::string_view keyword, std::set<std::string>& seen, std::vector<std::string>& list);

}  // namespace brevant::lr_meta
