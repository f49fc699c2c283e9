/*
 * Checks the settings that are kept as JSON both in a job's folder and in the user's support
 * folder. Each test starts with a temporary home and job, writes files of different versions and
 * shapes, and then looks at what a Job makes of them. The tests cover which file counts, how older
 * versions are brought up to date, and what happens to values of the wrong type. Several results
 * are compared as exact text, so key order and spacing matter.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "job.hpp"
#include "platform.hpp"

using namespace brevant;
using fixture::ScopedEnv;
using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

// HomeAndJob is a base, so it is set up before the members. job needs its job_dir, and
// support_dir() has to run with the temporary home in place.
struct Settings : ::testing::Test, fixture::HomeAndJob {
    Job job = Job::open(job_dir);
    fs::path support = platform::support_dir();
    Json read(const fs::path& p) { return Json::parse(fixture::read_file(p)); }
};

}  // namespace

TEST_F(Settings, SupportFolderFollowsTheDataHome) {
    EXPECT_EQ(support, tmp / "home/.local/share/Ondrelle");
    {
        ScopedEnv x("XDG_DATA_HOME", (tmp / "data").string());
        EXPECT_EQ(platform::support_dir(), tmp / "data/Ondrelle");
    }
    {
        // A relative XDG_DATA_HOME is ignored and the folder under HOME is used.
        ScopedEnv x("XDG_DATA_HOME", "relative");
        EXPECT_EQ(platform::support_dir(), tmp / "home/.local/share/Ondrelle");
    }
    ScopedEnv nohome("HOME", std::nullopt);
    EXPECT_TRUE(platform::support_dir().is_relative());
}

TEST_F(Settings, OnlineDefaultsAndUpgrades) {
    job.ensure_online_defaults();
    // The length is fixed too, so any edit of the default text shows up here.
    EXPECT_EQ(job::online_defaults_text().size(), 368u);
    EXPECT_EQ(fixture::read_file(job.file("online-catalogs.json")), job::online_defaults_text());
    EXPECT_EQ(fixture::read_file(support / "online-catalogs.json"), job::online_defaults_text());

    fixture::write_file(job.file("online-catalogs.json"), R"({"v":5,"twomass":true,"arp":false,"wds":true})");
    fixture::write_file(support / "online-catalogs.json", R"({"v":7,"twomass":true})");
    job.ensure_online_defaults();
    Json a = read(job.file("online-catalogs.json"));
    // The upgrade from version 5 overrides stored choices: twomass goes from true to false and arp
    // from false to true. Keys the file did not have are filled in.
    EXPECT_EQ(a["twomass"], false);
    for (const char* k : {"arp", "sharpless", "vdb", "barnard", "wds"}) EXPECT_EQ(a[k], true) << k;
    for (const char* k : {"abell_pn", "hh", "qso"}) EXPECT_EQ(a[k], false) << k;
    EXPECT_EQ(a["v"], 8);
    // The support file of version 7 keeps its twomass, unlike the job's file.
    EXPECT_EQ(read(support / "online-catalogs.json")["twomass"], true);

    fixture::write_file(job.file("online-catalogs.json"), R"({"v":8})");
    job.ensure_online_defaults();
    // A file of the current version is left byte for byte, even with no catalogue in it.
    EXPECT_EQ(fixture::read_file(job.file("online-catalogs.json")), R"({"v":8})");
    fixture::write_file(job.file("online-catalogs.json"), "[1]");
    job.ensure_online_defaults();
    // "[1]" is valid JSON but no object, so it is replaced by the defaults.
    EXPECT_EQ(fixture::read_file(job.file("online-catalogs.json")), job::online_defaults_text());
}

TEST_F(Settings, SaveOnlineAndAnyOnline) {
    EXPECT_TRUE(job.save_online(Json::parse(R"({"gaia":true})"), false));
    for (const auto& p : {job.file("online-catalogs.json"), support / "online-catalogs.json"})
        EXPECT_EQ(read(p), Json::parse(R"({"gaia":true,"user":true,"v":8})"));
    // With the second argument true no "user" mark is written. hecate and arp do not count as
    // online catalogues, so both the save and any_online_enabled give false.
    EXPECT_FALSE(job.save_online(Json::parse(R"({"hecate":true,"arp":true})"), true));
    EXPECT_FALSE(read(job.file("online-catalogs.json")).contains("user"));
    EXPECT_FALSE(job.any_online_enabled());
    fixture::write_file(support / "online-catalogs.json", R"({"ned":true})");
    EXPECT_TRUE(job.any_online_enabled());
    // The text "yes" is not the boolean true and does not switch a catalogue on.
    fixture::write_file(support / "online-catalogs.json", R"({"ned":"yes"})");
    EXPECT_FALSE(job.any_online_enabled());
}

TEST_F(Settings, CountsLine) {
    EXPECT_EQ(job.online_counts_line(), std::nullopt);
    fixture::write_file(job.file("field-online.json"), R"({"counts":{"hecate":1,"ned":2,"ocl":5}})");
    // The order comes from the code and not from the file, where hecate stands first. ocl has no
    // place in the line.
    EXPECT_EQ(job.online_counts_line(), "NED 2  HECATE 1");
    fixture::write_file(job.file("field-online.json"), R"({"counts":{"glade":3,"gaia":250,"apass":1.5}})");
    EXPECT_EQ(job.online_counts_line(), "GLADE+ 3  Gaia 250");
    fixture::write_file(job.file("field-online.json"), R"({"counts":{"gaia":0}})");
    // Counts of 0 are left out, and a line with nothing in it is no line at all.
    EXPECT_EQ(job.online_counts_line(), std::nullopt);
}

TEST_F(Settings, DisplaySettingsAndScript) {
    const std::string none =
        "window.__ondrelleMag = {}; window.__ondrelleOurs = {}; window.__ondrelleMagUser = {}; "
        "window.__ondrelleCatUser = {}; window.__ondrelleDensity = {};";
    EXPECT_EQ(job.catalog_ui_js(), none);
    job.save_catalog_ui(Json::parse(R"({"mag":14})"));
    EXPECT_EQ(fixture::read_file(job.file("catalog-ui.json")),
              "{\n  \"mag\": 14,\n  \"v\": 3,\n  \"ours\": {},\n  \"magUser\": {},\n  \"catUser\": {},\n  \"density\": {}\n}");
    EXPECT_TRUE(job.catalog_ui_js().starts_with("window.__ondrelleMag = 14; window.__ondrelleOurs = {};"));
    // The job's file is of version 2 and is passed over, so the support file of version 3 supplies
    // the values. Its null density still gives an empty object in the script.
    fixture::write_file(job.file("catalog-ui.json"), R"({"v":2,"mag":1})");
    fixture::write_file(support / "catalog-ui.json", R"({"v":3,"mag":[2],"density":null})");
    EXPECT_TRUE(job.catalog_ui_js().starts_with("window.__ondrelleMag = [2];"));
    EXPECT_TRUE(job.catalog_ui_js().ends_with("window.__ondrelleDensity = {};"));
    // 3.5 is not taken as version 3. Neither file is usable now, and the script falls back to
    // empty objects.
    fixture::write_file(support / "catalog-ui.json", R"({"v":3.5})");
    EXPECT_EQ(job.catalog_ui_js(), none);
}

TEST_F(Settings, SkyTemplate) {
    Job::save_sky_template(Json::parse(R"({"state":[1,2]})"));
    EXPECT_EQ(read(support / "sky-template.json"), Json::parse("[1,2]"));
    // Just the value of "state" is stored. Without that key the earlier template has to stay.
    Job::save_sky_template(Json::parse(R"({"other":1})"));
    EXPECT_EQ(read(support / "sky-template.json"), Json::parse("[1,2]"));
}
