/*
 * Exercises the cache of solved jobs through its public functions, using real files under the
 * fixture's temporary folders. Keys are derived from a job's input image; an entry is then a
 * folder named by its key, which store fills from the job and restore copies back. Recency lives
 * in the modification time of each entry's used.txt, and both eviction and hint order depend on
 * it, so the tests set those times explicitly instead of sleeping.
 */
#include <gtest/gtest.h>
#include <tiffio.h>

#include <chrono>
#include <thread>

#include "cache.hpp"
#include "fixtures.hpp"
#include "paths.hpp"

#include <fmt/format.h>

using namespace brevant;
using fixture::ScopedEnv;
using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

// The base supplies the temporary folders and the job folder, and is constructed before the
// members, so job_dir exists when job is opened. Tracing starts unset, so a value in the
// developer's own environment cannot switch caching off.
struct Cache : ::testing::Test, fixture::HomeAndJob {
    ScopedEnv trace{"QY_PERF_TRACE", std::nullopt};
    Job job = Job::open(job_dir);

    // Builds an entry by hand rather than through store. The height is written as a JSON float (48
    // becomes 48.0) while the width stays an integer, and the index path gets a leading space and
    // a trailing newline, so a reader must accept both number forms and trim the path.
    void cached_solution(const std::string& key, int w, int h, double ra, double dec, const fs::path& index) {
        const fs::path d = cache::dir(key);
        fixture::write_file(d / "sorvenna.json",
                            fmt::format(R"({{"solution":{{"ra_deg":{},"dec_deg":{},"scale_arcsec_px":1.5,"width":{},"height":{}.0}}}})",
                                        ra, dec, w, h));
        fixture::write_file(d / "index-path.txt", " " + index.string() + "\n");
        fixture::write_file(d / "used.txt", "1");
    }
};

// A larger seconds_ago means used longer ago; only the file's time changes, not its content.
void age(const fs::path& p, int seconds_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

}  // namespace

TEST_F(Cache, KeyFollowsPixelsSizeAndBuild) {
    const fs::path a = tmp / "a.tif";
    fixture::write_test_tiff(a, 32, 24, 16, 1);
    auto k1 = cache::key_of(a, "b1");
    ASSERT_TRUE(k1);
    EXPECT_EQ(k1->size(), 24u);
    EXPECT_EQ(k1->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(cache::key_of(a, "b1"), k1);
    EXPECT_NE(cache::key_of(a, "b2"), k1);
    fixture::write_test_tiff(a, 32, 24, 16, 2);  // other pixels
    EXPECT_NE(cache::key_of(a, "b1"), k1);
    // Width and height are swapped but the sample count is the same, 768, so the size itself has
    // to enter the key.
    fixture::write_test_tiff(tmp / "c.tif", 24, 32, 16, 1);
    EXPECT_NE(cache::key_of(tmp / "c.tif", "b1"), k1);
    // The same samples compressed give the same key: the key is of the pixels.
    fixture::write_test_tiff(a, 32, 24, 16, 1, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_EQ(cache::key_of(a, "b1"), k1);
    // A truncated file has no key.
    std::string bytes = fixture::read_file(tmp / "c.tif");
    fixture::write_file(tmp / "t.tif", bytes.substr(0, bytes.size() / 2));
    EXPECT_EQ(cache::key_of(tmp / "t.tif", "b1"), std::nullopt);
}

TEST_F(Cache, ColdRunsSwitchCachingOffOnlyWithTracing) {
    fixture::write_test_tiff(job.file("input.tif"), 16, 16, 8);
    {
        // Tracing is still unset here, so the cold setting alone has no effect.
        ScopedEnv cold("QY_PERF_COLD", "1");
        EXPECT_TRUE(cache::key(job.dir));
    }
    ScopedEnv on("QY_PERF_TRACE", "1");
    // With tracing on, "0" keeps caching, while "1" and even a set but empty variable turn it off.
    for (auto [v, off] : {std::pair{"0", false}, {"1", true}, {"", true}}) {
        ScopedEnv cold("QY_PERF_COLD", v);
        EXPECT_EQ(cache::key(job.dir).has_value(), !off) << v;
        EXPECT_EQ(cache::caching_off(), off) << v;
    }
}

TEST_F(Cache, StoreRestoreAndEviction) {
    fixture::write_file(job.file("sorvenna.json"), "{}");
    fixture::write_file(job.file("index-path.txt"), "/x");
    cache::store(job.dir, "k0");
    EXPECT_TRUE(fs::exists(cache::dir("k0") / "used.txt"));
    // Without preview.html an entry cannot be restored, and nothing changes.
    fixture::write_file(job.file("preview.jpg"), "old");
    EXPECT_FALSE(cache::restore(job.dir, "k0"));
    EXPECT_TRUE(fs::exists(job.file("preview.jpg")));
    fixture::write_file(cache::dir("k0") / "preview.html", "<html>");
    EXPECT_TRUE(cache::restore(job.dir, "k0"));
    EXPECT_FALSE(fs::exists(job.file("preview.jpg")));  // not in the entry: removed
    EXPECT_EQ(fixture::read_file(job.file("preview.html")), "<html>");

    // Eight entries stay; the ninth store removes the one used longest ago, and
    // an entry without used.txt goes first.
    for (int i = 1; i <= 7; ++i) {
        // Together with k0 this makes eight entries, so nothing is evicted inside the loop.
        cache::store(job.dir, "k" + std::to_string(i));
        age(cache::dir("k" + std::to_string(i)) / "used.txt", 100 - i);
    }
    // k0 was stored first but is now more recent than k2 to k7 (98 to 93 seconds), so evicting by
    // order of storing would fail the checks below.
    age(cache::dir("k0") / "used.txt", 50);
    age(cache::dir("k1") / "used.txt", 1000);
    cache::store(job.dir, "k8");
    EXPECT_FALSE(fs::exists(cache::dir("k1")));
    for (int i : {0, 2, 3, 4, 5, 6, 7, 8}) EXPECT_TRUE(fs::exists(cache::dir("k" + std::to_string(i)))) << i;
    // By time k2 would be next to go; the missing used.txt puts k5 ahead of it.
    fs::remove(cache::dir("k5") / "used.txt");
    cache::store(job.dir, "k9");
    EXPECT_FALSE(fs::exists(cache::dir("k5")));
}

TEST_F(Cache, HintsFromSameSizeSolutions) {
    fixture::write_test_tiff(job.file("input.tif"), 64, 48, 8);
    fs::create_directories(tmp / "index");
    cached_solution("a", 64, 48, 10.1234564, 20.0, tmp / "index");
    cached_solution("b", 64, 48, 10.1234561, 20.0, tmp / "index");  // same to 6 decimals
    cached_solution("c", 48, 64, 30.0, 40.0, tmp / "index");        // turned: no hint
    cached_solution("d", 64, 48, 50.0, 60.0, tmp / "gone");          // index deleted
    cached_solution("e", 64, 48, 70.0, 80.0, tmp / "index");
    cached_solution("f", 64, 48, 90.0, 10.0, tmp / "index");
    int age_s = 10;
    // Ages run from 20 seconds for a to 70 for f, so a is the most recent. Walking in that order,
    // b repeats a, c and d are refused, e is the second hint, and f, though valid, is left out
    // because two are already found.
    for (const char* k : {"a", "b", "c", "d", "e", "f"}) age(cache::dir(k) / "used.txt", age_s += 10);
    auto h = cache::hints(job.dir);
    ASSERT_EQ(h.size(), 2u);
    // The scale range is the solution's 1.5 arcsec per pixel less and plus 5 percent: 1.425 to
    // 1.575.
    EXPECT_EQ(h[0].args, (std::vector<std::string>{"--hint-ra", "10.123456", "--hint-dec", "20.000000", "--hint-radius",
                                                   "1.0", "--scale-min", "1.4250", "--scale-max", "1.5750"}));
    EXPECT_EQ(h[0].index, tmp / "index");
    EXPECT_EQ(h[1].args[1], "70.000000");
}

TEST_F(Cache, Edits) {
    EXPECT_EQ(cache::edits("k"), std::nullopt);
    cache::save_edits("k", Json::parse(R"({"a":1})"));
    EXPECT_EQ(cache::edits("k"), R"({"a":1})");
    // The stored text comes back byte for byte, spacing included, but only if it parses as an
    // object; the array below is refused.
    fixture::write_file(cache::dir("k") / "edits.json", "{ \"a\" :\n 1 }");
    EXPECT_EQ(cache::edits("k"), "{ \"a\" :\n 1 }");
    fixture::write_file(cache::dir("k") / "edits.json", "[1,2]");
    EXPECT_EQ(cache::edits("k"), std::nullopt);
}

TEST_F(Cache, StoreWritesWholeFilesAndCanBeAwaited) {
    fixture::write_file(job.file("sorvenna.json"), "{}");
    fixture::write_file(job.file("preview.html"), std::string(8 << 20, 'p'));
    // With no store running, even a zero timeout succeeds.
    EXPECT_TRUE(cache::wait_for_stores(std::chrono::milliseconds(0)));
    std::thread t([&] { cache::store(job.dir, "kw"); });
    // Waiting covers a store under way (the copy of 8 MB takes a moment).
    EXPECT_TRUE(cache::wait_for_stores(std::chrono::milliseconds(5000)));
    // The wait may begin before the thread has entered store, in which case it returns at once;
    // the join is what guarantees the copy is complete before its size is read.
    t.join();
    EXPECT_EQ(fs::file_size(cache::dir("kw") / "preview.html"), std::size_t(8 << 20));
    for (const auto& e : fs::directory_iterator(cache::dir("kw")))
        EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
}
