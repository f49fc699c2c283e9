/*
 * Connects the run to the real modules. Nearly every method forwards its arguments to one free
 * function and hands the answer back, unpacking a picture into its pixel data, width and height
 * where the module wants them apart. The exception with state is star detection: detect_stars
 * computes two lists in one go, returns the full one and keeps the filtered one, which
 * detect_no_text can then return without detecting again. Opening an index also picks the place
 * where its check verdicts are kept.
 */
#include "neighbours.hpp"

#include <chrono>
#include <cstdlib>

#include "arch_solve.hpp"
#include "common/platform.hpp"
#include "output/export.hpp"
#include "search/image_solve.hpp"
#include "picture/metadata.hpp"
#include "output/overlay.hpp"
#include "starlist.hpp"
#include "target.hpp"

namespace sorvenna {

// The zero point of a steady clock is arbitrary, so only differences between two calls mean
// anything. It does not jump when the system time is set.
double Neighbours::now_ms() {
    using namespace std::chrono;
    // A floating-point duration keeps fractions of a millisecond: 1,500,000 ns becomes 1.5.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// A variable that is set but empty gives an empty string, not nullopt; callers can tell the two
// apart. The value is copied, so a later change of the environment does not reach it.
std::optional<std::string> Neighbours::env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::expected<index_format::StarIndex, std::string> Neighbours::open_index(const std::string& path) {
    // The star and pattern records are checked while the picture loads; the run asks
    // for the verdict before the search. A file checked before in the same state is
    // not read again (the verdicts are kept in the user's cache folder).
    std::optional<index_format::CheckedRecords> verdicts;
    // Without a cache folder verdicts stays empty and the index is opened all the same, only with
    // no place named for remembered checks.
    if (auto folder = platform::cache_folder()) verdicts = index_format::CheckedRecords{*folder / "index-checks"};
    // PatternCheck::Later lets this return before the records have been judged, so a successful
    // open is not yet a verdict on them.
    return index_format::open_index(path, index_format::PatternCheck::Later, verdicts);
}

std::size_t Neighbours::tier_count(const index_format::StarIndex& index) { return index.tier_count(); }

std::expected<image::LumaImage, std::string> Neighbours::load_image(const std::string& path) {
    return image::load_image(path);
}

// Returns the stars of the unfiltered pass and, as a side effect, replaces the list kept for
// detect_no_text. A call for a second picture therefore drops what was kept for the first.
std::vector<detect::DetectedStar> Neighbours::detect_stars(const image::LumaImage& p, std::size_t max_stars) {
    auto lists = detect::detect_blobs_twice(p.data, p.width, p.height, max_stars, detect::no_text_filter);
    // The key is the address and size of the pixel data, the dimensions and the cap. The pixels
    // themselves are neither copied nor compared, so they must stay unchanged for as long as the
    // kept list is to be used.
    no_text_ = NoTextList{p.data.data(), p.data.size(), p.width, p.height, max_stars, std::move(lists.kept)};
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return; without it the whole list would be copied.
    return std::move(lists.all);
}

std::expected<StarList, std::string> Neighbours::load_star_list(const std::string& path) {
    // The qualification matters: inside the class the plain name finds this method, which would
    // call itself without end.
    return sorvenna::load_star_list(path);
}

solver::SolveHints Neighbours::target_hint(const std::string& text, double radius) {
    return parse_target_hint(text, radius);
}

solver::SolveHints Neighbours::file_hints(const std::string& path, std::size_t w, std::size_t h) {
    return metadata::file_hints(path, w, h);
}

solver::SolveHints Neighbours::exif_hints(const std::string& path, std::size_t w, std::size_t h) {
    return metadata::exif_hints(path, w, h);
}

// The stars are only viewed through the span, so their owner has to live until the call returns.
// The width and height go along separately because a star list carries no picture size.
std::expected<solver::Solution, solver::SolveError> Neighbours::solve(const index_format::StarIndex& index,
                                                                      std::span<const detect::DetectedStar> stars,
                                                                      std::size_t w, std::size_t h,
                                                                      std::size_t bin_factor,
                                                                      const solver::SolveParams& params) {
    return solver::solve(index, stars, w, h, bin_factor, params);
}

std::vector<detect::DetectedStar> Neighbours::detect_binned(const image::LumaImage& p, std::size_t step,
                                                            std::size_t cap) {
    return detect::detect_binned(p.data, p.width, p.height, step, cap);
}

std::vector<detect::DetectedStar> Neighbours::find_peaks(const image::LumaImage& p, std::size_t step,
                                                         std::size_t cap) {
    return detect::find_peaks(p.data, p.width, p.height, step, cap);
}

std::vector<detect::DetectedStar> Neighbours::detect_no_text(const image::LumaImage& p, std::size_t cap) {
    // All parts of the key must match. A list kept with a cap of 500 does not serve a request for
    // 200, since it is not cut down here but detected anew.
    if (no_text_ && no_text_->data == p.data.data() && no_text_->size == p.data.size() &&
        no_text_->width == p.width && no_text_->height == p.height && no_text_->cap == cap)
        return no_text_->stars;
    // Reached when detect_stars has not run on this object or ran with another picture or cap. The
    // result is not kept, so repeating such a call repeats the detection.
    return detect::detect_blobs(p.data, p.width, p.height, cap, detect::no_text_filter);
}

// An empty result carries no reason, unlike solve and arch_solve, which return a SolveError.
std::optional<solver::Solution> Neighbours::solve_image(const index_format::StarIndex& index,
                                                        const image::LumaImage& p, std::size_t max_stars,
                                                        const solver::SolveParams& params,
                                                        std::span<const detect::DetectedStar> stars) {
    return image_solve::solve_image(index, p.data, p.width, p.height, max_stars, params, stars);
}

std::expected<solver::Solution, solver::SolveError> Neighbours::arch_solve(const index_format::StarIndex& index,
                                                                           const image::LumaImage& p,
                                                                           const solver::SolveParams& params) {
    // Before "::" only namespaces, types and templates are looked up, so arch_solve here means the
    // namespace although the method has the same name. The same holds for selfcheck below.
    return arch_solve::solve(index, p.data, p.width, p.height, params);
}

// The solution is passed by non-const reference and can be changed in place; a caller that needs
// the state from before must copy it first.
advanced::AdvancedReport Neighbours::refine(const index_format::StarIndex& index,
                                            std::span<const detect::DetectedStar> stars,
                                            const image::LumaImage* plane, solver::Solution& solution, double epoch,
                                            double budget_s) {
    return advanced::refine(index, stars, plane, solution, epoch, budget_s);
}

selfcheck::WcsSelfCheck Neighbours::selfcheck(const solver::Solution& s) { return selfcheck::wcs_selfcheck(s); }

// Repacks the first two elements of the solution's answer as a pair. A sky position without a
// pixel stays nullopt and must be tested before use.
std::optional<std::pair<double, double>> Neighbours::sky_to_pixel(const solver::Solution& s, double ra, double dec) {
    const auto p = s.sky_to_pixel(ra, dec);
    if (!p) return std::nullopt;
    return std::pair{(*p)[0], (*p)[1]};
}

std::vector<fits::FitsCard> Neighbours::wcs_header_cards(const solver::Solution& s) {
    return exports::wcs_header_cards(s);
}

std::expected<void, std::string> Neighbours::render_grid(const image::LumaImage& picture, const solver::Solution& s,
                                                         const std::string& path, std::uint64_t grid_size,
                                                         bool labels, const std::string& picture_path) {
    return overlay::render_grid(picture, s, path, grid_size, labels, picture_path);
}

// Gets only the picture's dimensions, so unlike render_grid it has no access to the pixels.
std::expected<void, std::string> Neighbours::render_overlay(std::uint64_t w, std::uint64_t h,
                                                            const solver::Solution& s, const std::string& path,
                                                            bool labels) {
    return overlay::render_overlay(w, h, s, path, labels);
}

std::optional<std::string> Neighbours::ucac4_find_root(const std::optional<std::string>& explicit_path) {
    return ucac4::find_root(explicit_path);
}

std::expected<ucac4::Ucac4Catalog, std::string> Neighbours::ucac4_open(const std::string& root) {
    return ucac4::Ucac4Catalog::open(root);
}

std::vector<ucac4::CatalogIdentity> Neighbours::ucac4_identities(const index_format::StarIndex& index,
                                                                 const solver::Solution& s, std::size_t w,
                                                                 std::size_t h,
                                                                 const ucac4::IdentityOptions& options,
                                                                 ucac4::Ucac4Catalog* catalog) {
    return ucac4::ucac4_identities(index, s, w, h, options, catalog);
}

std::expected<std::size_t, std::string> Neighbours::write_stars_catalog(
    const std::string& path, const solver::Solution& s, std::uint64_t w, std::uint64_t h,
    std::span<const ucac4::CatalogIdentity> rows, std::span<const detect::DetectedStar> detections,
    const stars_catalog::FileOptions& options) {
    return stars_catalog::write(path, s, w, h, rows, detections, options);
}

std::optional<html::JpegFrame> Neighbours::jpeg_frame_size(const std::string& path) {
    // Qualified for the same reason as load_star_list: the plain name would be this method again.
    return sorvenna::jpeg_frame_size(path);
}

std::expected<void, std::string> Neighbours::write_report(const image::LumaImage& picture, const solver::Solution& s,
                                                          std::span<const detect::DetectedStar> stars,
                                                          std::uint64_t max_stars,
                                                          std::span<const ucac4::CatalogIdentity> rows,
                                                          const std::string& picture_path,
                                                          const std::string& report_path,
                                                          const std::optional<html::JpegFrame>& jpeg) {
    return html::write_report(picture, s, stars, max_stars, rows, picture_path, report_path, jpeg);
}

std::expected<void, std::string> Neighbours::write_dso_json(std::uint64_t w, std::uint64_t h,
                                                            const solver::Solution& s,
                                                            std::span<const detect::DetectedStar> stars,
                                                            const std::string& path) {
    return html::dso_json(w, h, s, stars, path);
}

std::vector<std::uint8_t> Neighbours::full_wcs_fits(const solver::Solution& s) { return exports::full_wcs_fits(s); }

// Cards and extension bytes arrive as views, so the vectors behind them must stay alive and
// unchanged during the call.
std::expected<void, std::string> Neighbours::write_wcs_into(const std::string& input, const std::string& output,
                                                            std::span<const fits::FitsCard> cards,
                                                            std::span<const std::uint8_t> extensions) {
    return fits::write_wcs_into(input, output, cards, extensions);
}

std::expected<void, std::string> Neighbours::write_fits(const std::string& path, const image::LumaImage& picture,
                                                        std::span<const fits::FitsCard> cards,
                                                        std::span<const std::uint8_t> full_wcs) {
    return exports::write_fits(path, picture, cards, full_wcs);
}

std::expected<void, std::string> Neighbours::write_xisf(const std::string& path, const image::LumaImage& picture,
                                                        std::span<const fits::FitsCard> cards) {
    return exports::write_xisf(path, picture, cards);
}

std::expected<void, std::string> Neighbours::write_tiff(const std::string& path, const image::LumaImage& picture) {
    return exports::write_tiff(path, picture);
}

std::expected<void, std::string> Neighbours::write_jpeg(const std::string& path, const image::LumaImage& picture) {
    return exports::write_jpeg(path, picture);
}

}  // namespace sorvenna
