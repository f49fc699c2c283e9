/*
 * Gives the run one object through which it reads the clock, the environment, the index, the
 * pictures, the solvers and the output writers. The usual path opens an index, loads a picture,
 * detects stars, solves, and passes the solution on to checks and writers. The hint methods come
 * from HintSources, so the same object can be handed to gather_hints. Apart from a star list kept
 * between two detection calls, the class holds no state of its own; indexes, pictures and
 * solutions belong to the caller. Failures come back as values: an error text, a SolveError or an
 * empty optional.
 */
#pragma once
// Everything the run reaches outside the front end, behind one interface.
// The methods of Neighbours itself call the real modules; main uses it as
// is. Tests derive from it to script answers and walk every branch of the run.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "advanced.hpp"
#include "stars/detect.hpp"
#include "picture/fits.hpp"
#include "hints.hpp"
#include "output/html.hpp"
#include "picture/image.hpp"
#include "catalog/index_format.hpp"
#include "selfcheck.hpp"
#include "search/solver.hpp"
#include "starlist.hpp"
#include "catalog/stars_catalog.hpp"
#include "catalog/ucac4.hpp"

namespace sorvenna {

// Each method can be replaced alone, and those left as they are keep calling the real modules. The
// kept star list is written and read without a lock, so detect_stars and detect_no_text must not
// run at the same time on one object.
class Neighbours : public HintSources {
public:
    ~Neighbours() override = default;

    // Monotonic clock in milliseconds.
    virtual double now_ms();
    // An environment variable's value, or nothing when unset.
    virtual std::optional<std::string> env(const char* name);

    // Index, picture and stars.
    virtual std::expected<index_format::StarIndex, std::string> open_index(const std::string& path);
    // Takes an index that is already open, so open_index has to have succeeded first.
    virtual std::size_t tier_count(const index_format::StarIndex& index);
    // The picture is returned by value and belongs to the caller. It has to stay in place between
    // detect_stars and detect_no_text if the kept list is to be found, because the list is matched
    // by the address of the pixels.
    virtual std::expected<image::LumaImage, std::string> load_image(const std::string& path);
    // Also fills no_text_. An override that does not call this version leaves that list as it was,
    // and detect_no_text then falls back to a detection of its own unless an earlier list matches.
    virtual std::vector<detect::DetectedStar> detect_stars(const image::LumaImage& picture, std::size_t max_stars);
    // The other way to get stars, from a list file instead of a picture.
    virtual std::expected<StarList, std::string> load_star_list(const std::string& path);

    // Hint sources.
    solver::SolveHints target_hint(const std::string& text, double radius) override;
    // Needs the picture's dimensions besides the path, so the picture size must be known before
    // hints are gathered.
    solver::SolveHints file_hints(const std::string& path, std::size_t width, std::size_t height) override;
    solver::SolveHints exif_hints(const std::string& path, std::size_t width, std::size_t height) override;

    // Solving, refinement and the checks of a solution.
    virtual std::expected<solver::Solution, solver::SolveError> solve(const index_format::StarIndex& index,
                                                                      std::span<const detect::DetectedStar> stars,
                                                                      std::size_t width, std::size_t height,
                                                                      std::size_t bin_factor,
                                                                      const solver::SolveParams& params);
    // Detection passes of the fallback attempts on the picture plane.
    virtual std::vector<detect::DetectedStar> detect_binned(const image::LumaImage& picture, std::size_t step,
                                                            std::size_t cap);
    // Takes the same step and cap as detect_binned but runs a different detector, so the two can
    // be swapped in a retry without changing the arguments.
    virtual std::vector<detect::DetectedStar> find_peaks(const image::LumaImage& picture, std::size_t step,
                                                         std::size_t cap);
    // Cheap after detect_stars on the same picture with the same cap, since the list is then
    // already there; in other cases it costs a full detection. The caller gets its own copy.
    virtual std::vector<detect::DetectedStar> detect_no_text(const image::LumaImage& picture, std::size_t cap);
    // The solves that work on the picture itself: the image-driven solve over
    // crop windows (nothing found: none) and the arch solver for wide and
    // curved fields.
    virtual std::optional<solver::Solution> solve_image(const index_format::StarIndex& index,
                                                        const image::LumaImage& picture, std::size_t max_stars,
                                                        const solver::SolveParams& params,
                                                        std::span<const detect::DetectedStar> stars);
    // Takes no star list, unlike the other solves: only the index, the picture and the parameters
    // go in.
    virtual std::expected<solver::Solution, solver::SolveError> arch_solve(const index_format::StarIndex& index,
                                                                           const image::LumaImage& picture,
                                                                           const solver::SolveParams& params);
    // The solution is both input and output. The plane is a pointer where other methods take a
    // reference, and budget_s is a limit given in seconds while now_ms counts milliseconds.
    virtual advanced::AdvancedReport refine(const index_format::StarIndex& index,
                                            std::span<const detect::DetectedStar> stars,
                                            const image::LumaImage* plane, solver::Solution& solution,
                                            double epoch, double budget_s);
    // Leaves the solution untouched; the returned verdict goes into the wcs_ members of the result
    // that solved_result builds.
    virtual selfcheck::WcsSelfCheck selfcheck(const solver::Solution& solution);
    // Takes right ascension and declination in degrees. An empty optional means that the position
    // has no pixel in this solution.
    virtual std::optional<std::pair<double, double>> sky_to_pixel(const solver::Solution& solution, double ra_deg,
                                                                  double dec_deg);

    // Output writers.
    virtual std::vector<fits::FitsCard> wcs_header_cards(const solver::Solution& solution);
    virtual std::expected<void, std::string> render_grid(const image::LumaImage& picture,
                                                         const solver::Solution& solution, const std::string& path,
                                                         std::uint64_t grid_size, bool labels,
                                                         const std::string& picture_path);
    virtual std::expected<void, std::string> render_overlay(std::uint64_t width, std::uint64_t height,
                                                            const solver::Solution& solution,
                                                            const std::string& path, bool labels);
    // The three ucac4 methods build on each other: the root found here is what ucac4_open takes,
    // and the opened catalog is passed by pointer to ucac4_identities. The caller owns the catalog
    // and keeps it alive for that call.
    virtual std::optional<std::string> ucac4_find_root(const std::optional<std::string>& explicit_path);
    virtual std::expected<ucac4::Ucac4Catalog, std::string> ucac4_open(const std::string& root);
    virtual std::vector<ucac4::CatalogIdentity> ucac4_identities(const index_format::StarIndex& index,
                                                                 const solver::Solution& solution,
                                                                 std::size_t width, std::size_t height,
                                                                 const ucac4::IdentityOptions& options,
                                                                 ucac4::Ucac4Catalog* catalog);
    // On success the value is a count, not a plain success mark, so a result of 0 is still a
    // success and has to be told from an error by has_value.
    virtual std::expected<std::size_t, std::string> write_stars_catalog(
        const std::string& path, const solver::Solution& solution, std::uint64_t width, std::uint64_t height,
        std::span<const ucac4::CatalogIdentity> rows, std::span<const detect::DetectedStar> detections,
        const stars_catalog::FileOptions& options);
    virtual std::optional<html::JpegFrame> jpeg_frame_size(const std::string& path);
    // The rows are those that ucac4_identities returns, and jpeg is the frame from
    // jpeg_frame_size, empty when there is none. Both have to be obtained before this call.
    virtual std::expected<void, std::string> write_report(const image::LumaImage& picture,
                                                          const solver::Solution& solution,
                                                          std::span<const detect::DetectedStar> stars,
                                                          std::uint64_t max_stars,
                                                          std::span<const ucac4::CatalogIdentity> rows,
                                                          const std::string& picture_path,
                                                          const std::string& report_path,
                                                          const std::optional<html::JpegFrame>& jpeg);
    virtual std::expected<void, std::string> write_dso_json(std::uint64_t width, std::uint64_t height,
                                                            const solver::Solution& solution,
                                                            std::span<const detect::DetectedStar> stars,
                                                            const std::string& path);
    // Returns the bytes in memory and writes no file; their type fits the byte views that
    // write_wcs_into and write_fits accept.
    virtual std::vector<std::uint8_t> full_wcs_fits(const solver::Solution& solution);
    virtual std::expected<void, std::string> write_wcs_into(const std::string& input, const std::string& output,
                                                            std::span<const fits::FitsCard> cards,
                                                            std::span<const std::uint8_t> extensions);
    virtual std::expected<void, std::string> write_fits(const std::string& path, const image::LumaImage& picture,
                                                        std::span<const fits::FitsCard> cards,
                                                        std::span<const std::uint8_t> full_wcs);
    virtual std::expected<void, std::string> write_xisf(const std::string& path, const image::LumaImage& picture,
                                                        std::span<const fits::FitsCard> cards);
    // Unlike the FITS and XISF writers, the TIFF and JPEG ones take no header cards, so no
    // solution is passed to them.
    virtual std::expected<void, std::string> write_tiff(const std::string& path, const image::LumaImage& picture);
    virtual std::expected<void, std::string> write_jpeg(const std::string& path, const image::LumaImage& picture);

private:
    // The star detection also keeps the list without flat-topped blobs, for
    // the text retry of the same picture and cap.
    struct NoTextList {
        // Not owned and not read through, only compared with the address of a later picture. It
        // may outlive the pixels without harm to memory, but it says nothing about their content.
        const float* data = nullptr;
        std::size_t size = 0, width = 0, height = 0, cap = 0;
        std::vector<detect::DetectedStar> stars;
    };
    // Empty until the first detect_stars, then replaced by each further call, so at most one
    // picture's list is held.
    std::optional<NoTextList> no_text_;
};

}  // namespace sorvenna
