// The Lightroom window's preferences file and the online-catalogue ticks.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "lr_app/prefs.hpp"
#include "paths.hpp"

using namespace brevant;
namespace fs = std::filesystem;

namespace {

// Returns the keys in iteration order, so comparisons with it check the position of a key as well
// as its presence.
std::vector<std::string> keys(const Json& o) {
    std::vector<std::string> k;
    for (const auto& [key, value] : o.items()) k.push_back(key);
    return k;
}

const std::vector<std::string> kDefaultKeys = {"quality",       "roundStrength", "noiseStrength", "starRamp",
                                               "fieldUniformity", "enhanceNebula", "nebulaStrength", "gpuDevice",
                                               "starSenses",    "cameraDetails", "fitsStretch",   "fitsBayer"};

}  // namespace

TEST(LrPrefs, StoredKeysLieOverTheDefaults) {
    fixture::HomeAndJob env;
    // Each row sets up both files. The array row is the subtle one: text that parses but is no
    // object yields the defaults and does not fall back to the older file, whereas unparsable text
    // does.
    struct Case {
        const char* why;
        const char* stored;       // lr-loomstead-prefs.json; nullptr: none
        const char* older;        // lr-round-prefs.json; nullptr: none
        const char* quality;
        std::vector<std::string> extra_keys;
    } cases[] = {
        {"no file: the twelve defaults", nullptr, nullptr, "medium", {}},
        {"a stored key keeps its place, a new one goes last", R"({"extra":1,"quality":"high"})", nullptr, "high",
         {"extra"}},
        {"an array gives the defaults", "[1,2]", R"({"quality":"low"})", "medium", {}},
        {"unreadable file: the older one", "{broken", R"({"quality":"low"})", "low", {}},
    };
    for (const auto& c : cases) {
        // Both files go before each row, or the file of one row would still be there for the next.
        // Removing a file that does not exist is no error.
        fs::remove(lr_app::loomstead_prefs_path());
        fs::remove(lr_app::round_prefs_path());
        if (c.stored) fixture::write_file(lr_app::loomstead_prefs_path(), c.stored);
        if (c.older) fixture::write_file(lr_app::round_prefs_path(), c.older);
        const Json p = lr_app::read_loomstead_prefs();
        // The defaults fix the order. "extra" comes first in the stored text but is expected after
        // the twelve known keys.
        auto want = kDefaultKeys;
        want.insert(want.end(), c.extra_keys.begin(), c.extra_keys.end());
        EXPECT_EQ(keys(p), want) << c.why;
        EXPECT_EQ(p["quality"], c.quality) << c.why;
    }
    // The compact text pins types too: the strengths are written as 1.0 and not 1.
    EXPECT_EQ(job::compact(lr_app::default_loomstead_prefs()),
              R"({"quality":"medium","roundStrength":1.0,"noiseStrength":1.0,"starRamp":50,"fieldUniformity":50,)"
              R"("enhanceNebula":false,"nebulaStrength":100,"gpuDevice":"auto","starSenses":true,"cameraDetails":true,)"
              R"("fitsStretch":true,"fitsBayer":"auto"})");
}

TEST(LrPrefs, SaveWritesEveryKeyAndNeverTheOlderFile) {
    fixture::HomeAndJob env;
    fixture::write_file(lr_app::round_prefs_path(), R"({"quality":"low"})");
    // Only the older file exists at this point, so the save reads its quality, lays the patch over
    // it and writes the full set to the new file.
    lr_app::save_loomstead_prefs(Json{{"roundStrength", 0.4}});
    const Json saved = job::read_json(lr_app::loomstead_prefs_path()).value();
    EXPECT_EQ(keys(saved), kDefaultKeys);
    EXPECT_EQ(saved["quality"], "low");
    EXPECT_EQ(saved["roundStrength"], 0.4);
    // The bytes are compared, so even a rewrite with the same meaning would be noticed.
    EXPECT_EQ(fixture::read_file(lr_app::round_prefs_path()), R"({"quality":"low"})");

    // A patch that is no object rewrites the current preferences unchanged.
    lr_app::save_loomstead_prefs(Json(7));
    EXPECT_EQ(job::read_json(lr_app::loomstead_prefs_path()).value(), saved);
}

TEST(LrPrefs, OnlineTicksFromTheFirstUsableFile) {
    fixture::HomeAndJob env;
    fs::create_directories(env.job_dir);
    // The per-user file is consulted after the one in the job folder.
    const fs::path user = paths::support_dir() / "online-catalogs.json";
    // Nothing usable: the built-in ticks.
    Json ticks = lr_app::read_online_settings(env.job_dir);
    EXPECT_EQ(ticks["hecate"], true);
    EXPECT_EQ(ticks["lbn"], false);
    EXPECT_EQ(ticks["v"], 8);
    // The ticks are ordered, with the version field v behind the catalogues.
    EXPECT_EQ(keys(ticks).front(), "hecate");
    EXPECT_EQ(keys(ticks).back(), "v");
    // The job folder's array is skipped for the per-user object, returned unchanged.
    fixture::write_file(env.job_dir / "online-catalogs.json", "[true]");
    fixture::write_file(user, R"({"gaia":true})");
    // The stored object is not filled up with built-in ticks: one key in the file gives one key
    // back.
    EXPECT_EQ(job::compact(lr_app::read_online_settings(env.job_dir)), R"({"gaia":true})");
    fixture::write_file(env.job_dir / "online-catalogs.json", R"({"ned":true,"v":8})");
    // Once the job folder holds an object it wins outright, and gaia from the per-user file is not
    // merged in.
    EXPECT_EQ(job::compact(lr_app::read_online_settings(env.job_dir)), R"({"ned":true,"v":8})");
}
