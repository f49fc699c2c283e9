#pragma once
// The HTML report of a solved picture and the files beside it.
//
// output/ takes a solution and its picture and gives what is written for
// the user: the report's data (html/) and page (viewer/), the overlay PNG
// (overlay/) and the exported pictures with their WCS (export/).
//
// The report is one page (a fixed template whose script line carries seven
// JSON blocks), its data file (the same blocks as one JSON object) and its
// background picture. This header holds, by concern:
//   - the model text of the result and the page (model.cpp);
//   - the objects of the annotation catalogue inside the frame and the
//     deep-sky file (objects.cpp);
//   - the facts about the input picture from its headers and from exiftool
//     and mdls (input_meta.cpp);
//   - star measurement, calibration curves and the report photometry
//     (measure.cpp, curves.cpp, photometry.cpp);
//   - the background picture and the writer itself (background.cpp,
//     writer.cpp).
//
// Pixel positions are 0-based with pixel centres at integer coordinates
// (column x, row y, row 0 the first row of the plane). Every text that
// comes from outside the program goes into the page through report_escape.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/annotations.hpp"
#include "stars/detect.hpp"
#include "picture/image.hpp"
#include "search/solver.hpp"
#include "catalog/ucac4.hpp"

namespace sorvenna::html {

// ---- shared pieces -----------------------------------------------------------

// A picture for the report: its encoded bytes and its pixel size.
struct JpegFrame {
    std::vector<std::uint8_t> bytes;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// A text as the body of a JSON string inside the page: backslash and double
// quote escaped, every byte below 0x20 as \u00xx, "<" as \u003c (no value can
// end the script element) and "=" as \u003d (no value can look like the name
// of a block followed by "=" on the data line). Other bytes, UTF-8 included,
// pass unchanged.
std::string report_escape(std::string_view s);

// The extension of a path's file name after its last "." (none when the
// name has no "." or only a leading one), ASCII lower-cased: "fits" for
// "IMG.FITS", "" for ".fits" and "gz" for "a.fits.gz".
std::string lower_extension(const std::string& path);

// ---- model text ---------------------------------------------------------------

// The solved camera model as one compact JSON object (tan, fisheye or
// cylinder, with the optional sip and warp blocks). Never fails.
std::string model_json(const solver::Solution& solution);

// SIP table of the given order: order + 1 rows of order + 1 numbers.
std::string sip_table_json(const std::array<std::array<double, 6>, 6>& table, std::uint64_t order);
// Warp displacement list, three decimals each; [] when empty.
std::string warp_table_json(std::span<const float> values);

// ---- objects in the frame -----------------------------------------------------

// An in-frame catalogue star at its final pixel position (snapped onto a
// detection or predicted). name points into the catalogue text.
struct InFrameStar {
    std::string_view name;
    double x = 0, y = 0;
    float mag = 0;  // as stored; 99 marks a missing magnitude
};

struct ObjectsInFrame {
    std::string dso;                 // the JSON array, "[]" when empty
    std::vector<InFrameStar> stars;  // in catalogue order
};

// Snap radius of a catalogue star of magnitude m in pixels: 85 up to 2.5,
// 65 up to 4.5, 38 up to 7, 22 up to 10, else 14; 0 when m is not finite.
double snap_radius(double m);

// Every catalogue entry whose centre lies inside the width x height frame
// (edges included), stars moved onto the nearest detection within their
// snap radius, as the DSO array: stars in catalogue order, then at most 3000
// deep-sky objects from the largest down. Never fails.
ObjectsInFrame objects_in_frame(std::uint64_t width, std::uint64_t height, const solver::Solution& solution,
                                std::span<const detect::DetectedStar> stars);
// The same over a given catalogue (the process-wide one above).
ObjectsInFrame objects_in_frame(std::uint64_t width, std::uint64_t height, const solver::Solution& solution,
                                std::span<const detect::DetectedStar> stars,
                                std::span<const annotations::Annotation> catalogue);

// Writes {"dso":[...]} (no line end) to path through a temporary file.
// Errors read "{path}: {system text}".
std::expected<void, std::string> dso_json(std::uint64_t width, std::uint64_t height,
                                          const solver::Solution& solution,
                                          std::span<const detect::DetectedStar> stars,
                                          const std::string& path);

// ---- input metadata -----------------------------------------------------------

// One label and value of the metadata panel.
struct MetaRow {
    std::string label;
    std::string value;
    bool operator==(const MetaRow&) const = default;
};

// Keyword map of a FITS or XISF header: the first occurrence of a key wins.
using KeywordMap = std::map<std::string, std::string>;

// Time limit of each metadata tool; a tool still running then is killed and
// gives no rows.
inline constexpr std::chrono::milliseconds kMetaToolLimit{15'000};

// The INPUT_META array for the input picture: File first, then the header
// rows (FITS, XISF) or the exiftool and mdls rows (anything else); blank
// values skipped, the first value of a label wins. "[]" without a path.
// Never fails.
std::string input_meta(const std::optional<std::string>& path);
// The rows before writing (the same rules), for the writer and the tests.
std::vector<MetaRow> input_meta_rows(const std::string& path,
                                     std::chrono::milliseconds tool_limit = kMetaToolLimit);
// Rows as the JSON array [{"k":..,"v":..},...], skipping blank values and
// repeated labels.
std::string meta_rows_json(std::span<const MetaRow> rows);

// Summary rows of a FITS primary header (empty when the file cannot be
// opened) and of a monolithic XISF header (empty when it is none).
std::vector<MetaRow> fits_header_summary(const std::string& path);
std::vector<MetaRow> xisf_header_summary(const std::string& path);
// The header rows of a keyword map, in the fixed label order.
std::vector<MetaRow> header_summary(const KeywordMap& keywords);

// Rows from exiftool's "-T -n" line and from mdls' "-raw" output.
std::vector<MetaRow> exiftool_rows(std::string_view output);
std::vector<MetaRow> mdls_rows(std::string_view output);

// Value helpers. clean_value: NULs, blanks, double then single quotes and
// blanks off both ends, "''" to "'"; none when empty, "-" or "(null)" (any
// case). clean_text: the same without the NUL step and the none cases.
std::optional<std::string> clean_value(std::string_view s);
std::string clean_text(std::string_view s);
// "50.0 mm" for ("50", " mm"); the cleaned text when the value is no
// finite number.
std::string number_with_unit(std::string_view value, std::string_view unit);
// "1/250s" below one second, "2.5s" from one second up, else the cleaned text.
std::string format_exposure(std::string_view value);
// A whole decimal floating-point number (sign, digits with an optional point,
// optional exponent; inf and nan words too).
std::optional<double> parse_number(std::string_view s);
// At least four blank-separated words of exactly two hexadecimal digits.
bool looks_like_hex_bytes(std::string_view s);
// The value of name="..." in a tag's text, cleaned; none when absent.
std::optional<std::string> xml_attribute(std::string_view tag, std::string_view name);
// Appends the row of the first keyword with a non-blank value, formatted.
void first_present(const KeywordMap& keywords, std::string_view label, std::span<const std::string_view> keys,
                   const std::function<std::string(std::string_view)>& format, std::vector<MetaRow>& rows);

// ---- star measurement ---------------------------------------------------------

struct ProfileMeasure {
    double fwhm = 0;        // second-moment FWHM, pixels
    double peak = 0;        // brightest finite pixel within 6 px
    double background = 0;  // median of the 7 .. 11 px annulus
    bool saturated = false; // flat top, or peak at the saturation level
};

struct ApertureMeasure {
    double flux = 0;        // aperture sum minus background x pixel count
    double snr = 0;         // flux / sqrt(count sigma^2 + |flux|)
    double peak = 0;        // brightest finite pixel of the aperture
    double background = 0;  // median of the background annulus
    bool saturated = false; // peak at the saturation level
};

// Finite values of the pixels whose centre lies inner..outer px (both
// included) from (x, y), in scan order.
std::vector<double> annulus_values(const image::LumaImage& picture, double x, double y, double inner,
                                   double outer);
// Median of the finite values (mean of the middle two for an even count);
// none when no value is finite. The list is reordered.
std::optional<double> finite_median(std::vector<double> values);
// Profile of the star at (x, y); none when there is no background, no
// signal, or a FWHM outside 0.6 .. 20 px. saturation <= 0 or non-finite
// never flags by peak.
std::optional<ProfileMeasure> measure_profile(const image::LumaImage& picture, double x, double y,
                                              double saturation);
// Aperture flux of radius r with the background median of rin .. rout; none
// when the outer annulus leaves the picture, the aperture has fewer than
// three finite pixels or the flux is not positive.
std::optional<ApertureMeasure> aperture_photometry(const image::LumaImage& picture, double x, double y, double r,
                                                   double rin, double rout, double saturation);

// ---- calibration curves -------------------------------------------------------

using Pair = std::pair<double, double>;  // (instrumental magnitude, catalogue V)

// A magnitude calibration: a line y = zp + slope x, or a monotone cubic
// through knots when kind is "spline".
struct CalibrationModel {
    std::vector<Pair> knots;
    std::vector<double> tangents;
    std::string kind = "linear";
    double zp = 0, slope = 1, rms = 0;
    std::uint64_t n = 0;  // pairs the model stands on
    double linear_zp = 0, linear_slope = 1, linear_rms = 0;

    // The spline when it has at least two knots and one tangent each, else
    // the line.
    double eval(double x) const;
};

struct LineFit {
    double a = 0, b = 1, rms = 0;
    std::uint64_t kept = 0;
    std::vector<bool> mask;  // one flag per input pair
};

// Cubic Hermite through the knots, straight beyond the ends; NaN with fewer
// than two knots or a tangent count that differs.
double hermite_eval(std::span<const Pair> knots, std::span<const double> tangents, double x);
// RMS of the curve against the pairs where both are finite; +inf when none.
double curve_rms(std::span<const Pair> pairs, std::span<const Pair> knots, std::span<const double> tangents);
// Least-squares line with up to five passes of clipping at max(3 rms, 0.35);
// none below 8 pairs, when fewer than 8 stay, and when the pairs give no
// line (all x equal: a degenerate fit is no calibration).
std::optional<LineFit> clipped_line_fit(std::span<const Pair> pairs);
struct PlainLine {
    double a = 0, b = 1, rms = 0;
    std::uint64_t kept = 0;
};
std::optional<PlainLine> line_fit(std::span<const Pair> pairs);
// Weighted pool-adjacent-violators; non-finite values and weights that are
// not finite and positive take no part (their entries inside a block get its
// mean, those outside stay 0).
std::vector<double> isotonic_fit(std::span<const double> values, std::span<const double> weights);
// Fritsch-Carlson monotone tangents of the knots; empty below two knots.
std::vector<double> monotone_tangents(std::span<const Pair> knots);
// The calibration set's line, or a binned monotone spline through its
// inliers when that describes them clearly better.
CalibrationModel line_or_spline(const LineFit& fit, std::span<const Pair> calibration);
// A monotone curve over the whole wide set; none when it has too few pairs
// or spans too little.
std::optional<CalibrationModel> wide_range_curve(std::span<const Pair> wide);

// ---- report photometry --------------------------------------------------------

// One catalogue star of the field as the identity stage hands it over.
struct FieldStar {
    std::string key;         // catalogue designation or the stage's reason
    double ra_deg = 0, dec_deg = 0;
    std::uint64_t number = 0;  // 0 when the star has none
    float mag = 0;             // V magnitude, may be non-finite
};

// Where a selected field star is measured (its matched detection, else its
// projection).
struct CatalogTarget {
    double x = 0, y = 0;
    const FieldStar* star = nullptr;
};

struct StarPhotometry {
    double flux = 0, inst_mag = 0, cal_mag = 0, residual = 0, snr = 0, peak = 0, background = 0, fwhm = 0;
    std::uint8_t saturated = 0;
};

struct ReportPhotometry {
    std::string phot;                                          // PHOT object
    std::unordered_map<std::uint64_t, StarPhotometry> per_star;  // by FieldStar number
    std::string meas = "[]";                                   // MEAS array
};

// Measures the targets, fits the calibration and measures the detected
// stars. Never fails: every problem is a PHOT object with "ok":false.
ReportPhotometry report_photometry(const image::LumaImage& picture, std::span<const CatalogTarget> targets,
                                   std::span<const detect::DetectedStar> detected);

// ---- background picture -------------------------------------------------------

// Pixel size of a picture file as the system converter reports it.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> sips_dimensions(const std::string& path);
// The size in the converter's "-g pixelWidth -g pixelHeight" answer (lines
// "  pixelWidth: W" and "  pixelHeight: H"), or a message when either is
// missing, zero or no number.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> parse_dimensions(std::string_view answer);
// The picture file as JPEG (quality 92, longer side at most 10000).
std::expected<JpegFrame, std::string> jpeg_via_sips(const std::string& path);
// The grey preview (longer side at most 3000) as an RGBA PNG.
std::expected<JpegFrame, std::string> grey_background_png(const image::LumaImage& picture);
// The grey preview (longer side at most 10000) as JPEG through the converter.
std::expected<JpegFrame, std::string> grey_background_jpeg(const image::LumaImage& picture);

// ---- the writer ---------------------------------------------------------------

// The page template, its eight placeholders filled in one pass: text put in
// is never scanned again.
std::string fill_template(std::string_view page, const std::map<std::string, std::string, std::less<>>& values);
// The built-in page template.
std::string_view page_template();
// & < > " ' as HTML character references.
std::string html_escape(std::string_view s);
// The exiftool/FITS/XISF date made page-ready ("2024:01:31 22:10:05" ->
// "2024-01-31 22:10:05"); none below 8 bytes.
std::optional<std::string> normalise_date(std::string_view value);

// The two files written beside a report page: its data file and its
// background picture (the page's path with the extension .json and .jpg).
std::array<std::string, 2> report_companions(const std::string& report_path);

// Writes the report page at report_path, its data file (extension .json)
// and its background picture (extension .jpg). The detected count is the
// length of stars; rows become FieldStars (key = label, number = star,
// mag = magnitude). Errors read "{path}: {system text}" for the page, the
// data file and the picture, or the grey picture's own message.
std::expected<void, std::string> write_report(const image::LumaImage& picture,
                                              const solver::Solution& solution,
                                              std::span<const detect::DetectedStar> stars,
                                              std::uint64_t max_stars,
                                              std::span<const ucac4::CatalogIdentity> rows,
                                              const std::string& picture_path,
                                              const std::string& report_path,
                                              const std::optional<JpegFrame>& jpeg);

}  // namespace sorvenna::html
