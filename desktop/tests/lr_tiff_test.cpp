/*
 * Re-encodes small TIFFs, decodes the result with the codec that also reads the source, and
 * compares the two sample by sample. The inputs come from a fixture writer, or for JPEG from a
 * Python child process that needs Pillow. The batch test instead judges a run by the files it
 * leaves in temporary folders, since its script is meant to fail.
 */
#include <gtest/gtest.h>
#include <tiffio.h>

#include "codecs.hpp"
#include "fixtures.hpp"
#include "lr_tiff.hpp"
#include "platform.hpp"
#include "tasks.hpp"

using namespace brevant;
using fixture::TempDir;
namespace fs = std::filesystem;

TEST(CompatTiff, ReEncodesAs16BitUncompressedRgb) {
    TempDir d;
    for (int compression : {COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_NONE}) {
        SCOPED_TRACE(compression);
        fixture::write_test_tiff(d / "in.tif", 21, 13, 8, 4, compression);
        ASSERT_TRUE(lr_tiff::transcode_sorvenna_compatible_tiff(d / "in.tif", d / "out.tif"));
        auto src = codecs::decode_file(d / "in.tif");
        auto out = codecs::decode_file(d / "out.tif");
        ASSERT_TRUE(src && out);
        EXPECT_EQ(out->info.sample, codecs::Sample::U16);
        EXPECT_EQ(out->info.channels, 3u);
        // Each 16-bit sample is two bytes, low byte first. Multiplying by 257 repeats the 8-bit
        // value in both bytes, so 200 becomes 51400 (0xC8C8) and 255 reaches exactly 65535.
        for (std::size_t i = 0; i < src->samples.size(); ++i)
            ASSERT_EQ(out->samples[2 * i] | out->samples[2 * i + 1] << 8, src->samples[i] * 257) << i;
        TIFF* o = TIFFOpen((d / "out.tif").c_str(), "r");
        std::uint16_t c = 0;
        TIFFGetField(o, TIFFTAG_COMPRESSION, &c);
        EXPECT_EQ(c, COMPRESSION_NONE);
        TIFFClose(o);
    }
    EXPECT_FALSE(lr_tiff::transcode_sorvenna_compatible_tiff(d / "missing.tif", d / "x.tif"));
}

TEST(FieldCatalogBatch, WritesTheBatchFileAndReportsTheScript) {
    fixture::HomeAndJob h;
    // An empty job list counts as success and must not leave a batch file behind.
    EXPECT_TRUE(tasks::run_field_catalog_batch(h.tmp.path(), {}));
    EXPECT_FALSE(fs::exists(h.tmp / "fc-batch.json"));
    const Job job = Job::open(h.job_dir);  // holds no solution: the script fails
    EXPECT_FALSE(tasks::run_field_catalog_batch(h.tmp.path(), {job}));
    const Json batch = Json::parse(fixture::read_file(h.tmp / "fc-batch.json"));
    // Comparing parsed values keeps key order and spacing in the file out of the test.
    EXPECT_EQ(batch, Json::parse("{\"jobs\":[\"" + h.job_dir.string() + "\"],\"local_only\":true,\"no_overlay\":true}"));
    EXPECT_TRUE(fs::exists(h.job_dir / "online-catalogs.json"));  // the ticks exist before the script runs
}

TEST(CompatTiff, JpegCompressedYcbcrGoesThroughTheRgbaReader) {
    TempDir d;
    const std::string program =
        "import sys\n"
        "from PIL import Image\n"
        "Image.new('RGB', (40, 24), (200, 100, 50)).save(sys.argv[1], compression='jpeg')\n";
    auto r = platform::run_child({BREVANT_TEST_PYTHON, {"-c", program, (d / "j.tif").string()}, {}});
    ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
    ASSERT_TRUE(lr_tiff::transcode_sorvenna_compatible_tiff(d / "j.tif", d / "out.tif"));
    auto out = codecs::decode_file(d / "out.tif");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->info.width, 40u);
    EXPECT_EQ(out->info.sample, codecs::Sample::U16);
    const int red = out->samples[0] | out->samples[1] << 8;
    // JPEG is lossy, so red may miss 51400 by up to four 8-bit steps, which is 1028 here.
    EXPECT_NEAR(red, 200 * 257, 4 * 257);
}
