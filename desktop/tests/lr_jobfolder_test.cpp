// The Lightroom job folder of an opened file: the request, input.tif, job.json.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <set>

#include "codecs.hpp"
#include "fixtures.hpp"
#include "lr_app/jobfolder.hpp"
#include "lr_app/prefs.hpp"

using namespace brevant;
using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

// The defaults give uncompressed 16-bit RGB with unsigned samples, so a test names just what
// differs, as in {.big = true}. Designated initializers must follow the order of these fields, so
// reordering them breaks the tables below.
struct Layout {
    int samples = 3, bits = 16, format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE, predictor = 1;
    bool big = false;
};

// A small picture in the given layout, written with libtiff.
void write_tiff(const fs::path& p, const Layout& l) {
    // Mode "w8" makes libtiff write a BigTIFF, plain "w" a classic one. Both truncate an existing
    // file, which lets a test reuse one path for several layouts.
    TIFF* t = TIFFOpen(p.c_str(), l.big ? "w8" : "w");
    // A fatal assertion needs a function that returns void, and it leaves only this helper: the
    // calling test goes on.
    ASSERT_NE(t, nullptr);
    const std::uint32_t w = 16, h = 8;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, l.format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The compression has to be set before the JPEG quality and the predictor, because libtiff
    // knows those tags only once the codec that owns them is chosen.
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    if (l.compression == COMPRESSION_JPEG) TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
    if (l.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, l.predictor);
    // The whole picture is one strip. Its 8 rows also suit JPEG, which codes blocks of 8 rows.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    // Counted in bytes: 16 pixels of 3 samples at 16 bits make a 96-byte row.
    std::vector<std::uint8_t> row(std::size_t(w) * l.samples * (l.bits / 8));
    for (std::uint32_t y = 0; y < h; ++y) {
        // The cast wraps modulo 256, so byte 40 of row 0 is 280 - 256 = 24.
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::uint8_t(i * 7 + y * 3);
        if (l.format == SAMPLEFORMAT_IEEEFP)
            for (std::size_t i = 0; i < row.size() / 4; ++i) {
                // For 32-bit RGB the row has 192 bytes and so 48 floats, running from 0 to 47/192,
                // about 0.24.
                const float v = float(i) / float(row.size());
                // The row is a byte buffer, so the float goes in by memcpy rather than through a
                // cast pointer.
                std::memcpy(&row[4 * i], &v, 4);
            }
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    // Closing flushes the strip and writes the directory; before that the file can't be read back.
    TIFFClose(t);
}

}  // namespace

// Only the last extension counts, so "a.tif.png" is Other, and so is a name that ends in a bare
// dot.
TEST(LrJobFolder, KindByExtensionInAnyCase) {
    struct Case {
        const char* name;
        lr_app::OpenedKind kind;
    } cases[] = {
        {"M31.FITS", lr_app::OpenedKind::Fits}, {"a.fit", lr_app::OpenedKind::Fits},
        {"a.Fts", lr_app::OpenedKind::Fits},    {"a.xisf", lr_app::OpenedKind::Fits},
        {"photo.TIF", lr_app::OpenedKind::Tiff}, {"a.tiff", lr_app::OpenedKind::Tiff},
        {"a.jpg", lr_app::OpenedKind::Other},   {"noext", lr_app::OpenedKind::Other},
        {"trailing.", lr_app::OpenedKind::Other}, {"a.tif.png", lr_app::OpenedKind::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(lr_app::opened_kind(c.name), c.kind) << c.name;
}

TEST(LrJobFolder, FitsRequestTakesOnlyWellTypedPreferences) {
    const Json good = lr_app::opened_file_request(lr_app::OpenedKind::Fits, "/d/M31.fits",
                                                  {{"fitsStretch", false}, {"fitsBayer", "RGGB"}}, {});
    // Comparing the text, not the values, also pins the order of the members.
    EXPECT_EQ(job::compact(good), R"({"mode":"fits","files":["/d/M31.fits"],"stretch":false,"bayer":"RGGB",)"
                                  R"("plate_solve":true,"edit_in":false})");
    // A string where a bool belongs, or a number where a string belongs, is ignored: the request
    // falls back to stretch true and bayer "auto" instead of failing.
    const Json odd = lr_app::opened_file_request(lr_app::OpenedKind::Fits, "/d/M31.fits",
                                                 {{"fitsStretch", "no"}, {"fitsBayer", 3}}, {});
    EXPECT_EQ(odd["stretch"], true);
    EXPECT_EQ(odd["bayer"], "auto");
}

TEST(LrJobFolder, OnlyTiffsTheSolverReadsAreCopiedUnchanged) {
    TempDir tmp;
    struct Case {
        const char* why;
        Layout layout;
        bool copy;
    } cases[] = {
        {"16-bit LZW with predictor 2", {.compression = COMPRESSION_LZW, .predictor = 2}, true},
        {"8-bit Deflate", {.bits = 8, .compression = COMPRESSION_ADOBE_DEFLATE}, true},
        {"8-bit PackBits", {.bits = 8, .compression = COMPRESSION_PACKBITS}, true},
        {"JPEG compression", {.bits = 8, .compression = COMPRESSION_JPEG}, false},
        {"32-bit float", {.bits = 32, .format = SAMPLEFORMAT_IEEEFP}, false},
        {"one 16-bit float channel", {.samples = 1, .bits = 16, .format = SAMPLEFORMAT_IEEEFP}, false},
        {"BigTIFF", {.big = true}, false},
        {"floating-point predictor", {.bits = 32, .format = SAMPLEFORMAT_IEEEFP, .predictor = 3}, false},
    };
    for (const auto& c : cases) {
        // Each layout overwrites the same file, so the answer must come from the content and not
        // the name.
        const fs::path p = tmp / "pic.tif";
        write_tiff(p, c.layout);
        EXPECT_EQ(lr_app::tiff_copyable(p), c.copy) << c.why;
    }
    // Both files begin with the little-endian byte order mark "II"; that alone must not make a
    // file copyable.
    fixture::write_file(tmp / "fake.tif", "II*\0garbage");
    EXPECT_FALSE(lr_app::tiff_copyable(tmp / "fake.tif"));
    fixture::write_file(tmp / "short.tif", "II");
    EXPECT_FALSE(lr_app::tiff_copyable(tmp / "short.tif"));
}

TEST(LrJobFolder, OnlyTheEditInCopyIsEditedInPlaceOtherPicturesBesideThemselves) {
    fixture::HomeAndJob env;
    const fs::path root = env.tmp / "lightroom-job";
    const fs::path tiff = env.tmp / "photo.TIF";
    write_tiff(tiff, {.compression = COMPRESSION_LZW, .predictor = 2});
    // The last argument marks the file as the external editor's copy, which makes the output path
    // equal the source path.
    auto opened = lr_app::prepare_opened_file_job_in(root, tiff, true);
    ASSERT_TRUE(opened) << opened.error();
    // These are references into opened, used again further down, so opened must stay alive and
    // unmoved.
    auto& [job, request] = *opened;
    EXPECT_EQ(job.dir.parent_path(), root);
    EXPECT_TRUE(job.dir.filename().string().starts_with("open-"));
    // Equal bytes show that the TIFF was copied, not decoded and written again. The upper-case
    // .TIF counts as a TIFF here too.
    EXPECT_EQ(fixture::read_file(job.file("input.tif")), fixture::read_file(tiff));
    EXPECT_EQ(job::compact(request), job::compact(Json{{"mode", "loomstead"}, {"source_path", tiff.string()},
                                                       {"output_path", tiff.string()}, {"edit_in", true}}));
    // The request on disk must match the one returned.
    EXPECT_EQ(job::read_json(job.file("lr-request.json")).value(), request);

    // Not marked as the external editor's copy: a new file beside it.
    auto safe = lr_app::prepare_opened_file_job_in(root, tiff);
    ASSERT_TRUE(safe) << safe.error();
    // The new name keeps the stem and gets a lower-case extension: photo.TIF leads to
    // photo-QY-Edited.tif in the same folder.
    EXPECT_EQ(job::compact(safe->second),
              job::compact(Json{{"mode", "loomstead"}, {"source_path", tiff.string()},
                                {"output_path", (env.tmp / "photo-QY-Edited.tif").string()}, {"edit_in", false}}));

    // A picture without an extension goes through the generic conversion.
    const fs::path bare = env.tmp / "nightsky";
    fixture::write_test_tiff(bare, 24, 16, 8);
    auto other = lr_app::prepare_opened_file_job_in(root, bare);
    ASSERT_TRUE(other) << other.error();
    // Both jobs share one root, yet each open gets a folder of its own.
    EXPECT_NE(other->first.dir, job.dir);
    EXPECT_EQ(other->second["output_path"], (env.tmp / "nightsky-QY-Edited.tif").string());
    EXPECT_EQ(other->second["edit_in"], false);
    EXPECT_EQ(codecs::read_size(other->first.file("input.tif"), false).value(), std::pair(24u, 16u));

    // A FITS file is left for the FITS run; the request carries it.
    auto fits = lr_app::prepare_opened_file_job_in(root, env.tmp / "M31.FITS");
    // M31.FITS was never created, so success here shows that preparing the job doesn't need to
    // read it.
    ASSERT_TRUE(fits);
    EXPECT_FALSE(fits->first.has("input.tif"));
    EXPECT_EQ(fits->second["files"][0], (env.tmp / "M31.FITS").string());

    // The root already holds the folders of the earlier opens, so the check compares counts rather
    // than expecting it empty.
    const auto before = std::distance(fs::directory_iterator(root), fs::directory_iterator());
    const auto unreadable = lr_app::prepare_opened_file_job_in(root, env.tmp / "missing.jpg");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Could not read image " + (env.tmp / "missing.jpg").string());
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), before);  // no folder left
}

TEST(LrJobFolder, TwoOpensInOneMillisecondGetTheirOwnFolders) {
    TempDir tmp;
    std::set<fs::path> made;
    // The set drops duplicates, so five entries mean five different paths. value() throws if a
    // folder could not be made.
    for (int i = 0; i < 5; ++i) made.insert(lr_app::make_open_folder(tmp.path()).value());
    EXPECT_EQ(made.size(), 5u);
    // A plain file can't hold a folder; the failure must come back as an error result.
    fixture::write_file(tmp / "file", "");
    EXPECT_FALSE(lr_app::make_open_folder(tmp / "file"));
}

TEST(LrJobFolder, JobJsonMembersInOrder) {
    fixture::HomeAndJob env;
    const Job job = Job::open(env.job_dir);
    // The picture must be there before job.json is written, since docWidth and docHeight come from
    // it.
    fixture::write_test_tiff(job.file("input.tif"), 30, 20, 16);
    lr_app::write_job_json(job, false, true, Json{{"gaia", true}});
    const Json j = job::read_json(job.file("job.json")).value();
    // Names are gathered in iteration order, so a moved member fails the test as a missing one
    // does.
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "mode", "input", "overlay", "overlayOpacity", "docWidth",
                                              "docHeight", "index", "catalogRoot", "online", "timeSeriesFolder",
                                              "makeMp4", "cameraDetails", "starSenses"}));
    EXPECT_EQ(j["docWidth"], 30);
    EXPECT_EQ(j["docHeight"], 20);
    EXPECT_EQ(j["online"], (Json{{"gaia", true}}));
    EXPECT_EQ(j["cameraDetails"], true);
    EXPECT_EQ(j["starSenses"], false);
    EXPECT_FALSE(j["index"].get<std::string>().empty());
    fs::remove(job.file("input.tif"));
    // Without input.tif the width becomes 0 and the call still returns its JSON.
    EXPECT_EQ(lr_app::job_json(job, true, true, Json::object())["docWidth"], 0);
}

// The window's label says what the picture is, by its content: a PNG or a
// JPEG opened by itself (a name that is no UTF-8 too), a TIFF by its samples,
// else the host's rendering in the job.
TEST(LrJobFolder, PhotoLabelFollowsTheContent) {
    TempDir tmp;
    // Sizes in bytes for 4 x 4 pixels: 48 for RGB, 64 for RGBA and 96 for RGB with two bytes per
    // sample.
    const std::vector<std::uint8_t> rgb(4 * 4 * 3, 100), rgba(4 * 4 * 4, 100), rgb16(4 * 4 * 6, 100);
    const auto write = [](const fs::path& p, const std::vector<std::uint8_t>& bytes) {
        fixture::write_file(p, std::string(bytes.begin(), bytes.end()));
    };
    write(tmp / "a.png", codecs::encode_rgba_png(4, 4, rgba).value());
    // The byte 0xff never occurs in valid UTF-8, so a conversion of this path to text could fail.
    write(tmp / "b\xff.jpg", codecs::encode_rgb_jpeg(4, 4, rgb, 90).value());
    // JPEG bytes under a .tif name: the label must still be JPEG.
    write(tmp / "named-as.tif", codecs::encode_rgb_jpeg(4, 4, rgb, 90).value());
    ASSERT_TRUE(codecs::write_rgb8_tiff(tmp / "c8.tif", 4, 4, rgb));
    ASSERT_TRUE(codecs::write_rgb_tiff(tmp / "c16.tif", 4, 4, 16, rgb16));
    fixture::write_file(tmp / "raw.cr2", "not a picture we read");
    const struct {
        fs::path source;
        const char* label;
    } cases[] = {
        {tmp / "a.png", "PNG"},
        {tmp / "b\xff.jpg", "JPEG"},
        {tmp / "named-as.tif", "JPEG"},
        {tmp / "c8.tif", "8-bit TIFF"},
        {tmp / "raw.cr2", "16-bit TIFF"},  // the host's rendering: input.tif
        {"", "16-bit TIFF"},
    };
    // Every row gets the same 16-bit rendering, so "8-bit TIFF" for c8.tif can only come from the
    // source. The unreadable raw file and the empty path fall back to the rendering.
    for (const auto& c : cases) EXPECT_EQ(lr_app::photo_format_label(c.source, tmp / "c16.tif"), c.label) << c.source;
    // With neither the source nor the rendering readable, the label is empty.
    EXPECT_EQ(lr_app::photo_format_label(tmp / "raw.cr2", tmp / "missing.tif"), "");
}
