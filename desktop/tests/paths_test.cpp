/*
 * Checks path rules, release text, guarded folders, the solver's build line and the test for a
 * development build. The functions that take a folder or text are tried on made-up input first;
 * for several of them the form without arguments is then run against this build's real resources.
 */
#include <gtest/gtest.h>

#include "cache.hpp"
#include "fixtures.hpp"
#include "paths.hpp"
#include "setup.hpp"

using namespace brevant;
using fixture::ScopedEnv;
using fixture::TempDir;
namespace fs = std::filesystem;

TEST(Paths, BundleRuleAndResources) {
    TempDir d;
    fs::create_directories(d / "X.app/Contents/MacOS");
    EXPECT_EQ(paths::app_bundle_for(d / "X.app/Contents/MacOS"), d / "X.app");
    EXPECT_EQ(paths::resources_dir_for(d / "X.app/Contents/MacOS"), d / "X.app/Contents/Resources");
    fs::create_directories(d / "Y/Z/MacOS");
    EXPECT_EQ(paths::app_bundle_for(d / "Y/Z/MacOS"), std::nullopt);
    fs::create_directories(d / "plain");
    // The folder itself serves until it has a resources folder, which then takes over.
    EXPECT_EQ(paths::resources_dir_for(d / "plain"), d / "plain");
    fs::create_directories(d / "plain/resources");
    EXPECT_EQ(paths::resources_dir_for(d / "plain"), d / "plain/resources");
    // This build: no bundle, resources beside the executable.
    EXPECT_EQ(paths::app_bundle(), std::nullopt);
    EXPECT_EQ(paths::resources_dir(), fs::path(BREVANT_TEST_RESOURCES));
    EXPECT_TRUE(paths::resource("RELEASE"));
    EXPECT_FALSE(paths::resource("catalogs"));  // a folder is no resource
    EXPECT_TRUE(fs::exists(paths::sorvenna()));
}

TEST(Paths, Release) {
    // The line starting with # is passed over and the carriage return dropped.
    EXPECT_EQ(paths::Release::from_text("# version=9\nversion=1.4.2\r\nbuild=0064\n").long_text(),
              "Loomstead 1.4.2 (build 0064)");
    auto fallback = [](const char* t) {
        auto r = paths::Release::from_text(t);
        return r.version == "(no RELEASE file)" && r.build == "0000";
    };
    // The first version line decides even when empty, so the 2 is not used; a missing build or
    // spaces around = also bring the fallback for both values.
    EXPECT_TRUE(fallback("version=\nversion=2\nbuild=1"));
    EXPECT_TRUE(fallback("version=1.0\n"));
    EXPECT_TRUE(fallback("version = 1.2\nbuild=1"));
    EXPECT_EQ(paths::parse_release("versions=1\nversion=3", "version"), "3");
    EXPECT_EQ(paths::Release::load().build, "0001");
}

TEST(Paths, GuardedPlaces) {
    TempDir d;
    ScopedEnv home("HOME", d.path().string());
    EXPECT_TRUE(paths::is_guarded(d / "Documents/x"));
    // Names are compared whole, so DocumentsOld is not taken for Documents.
    EXPECT_FALSE(paths::is_guarded(d / "DocumentsOld/x"));
    EXPECT_TRUE(paths::is_guarded("/media/user/disk/catalogs"));
    EXPECT_TRUE(paths::is_guarded("/Volumes/x"));
    EXPECT_FALSE(paths::is_guarded("/Volumes2/x"));
}

TEST(Paths, SolverBuildString) {
    TempDir d;
    // Only the first output line counts, trimmed; when it is empty or the program cannot start,
    // the plain name sorvenna stands in.
    auto probe = [&](const std::string& body) {
        fixture::write_script(d / "s", "#!/bin/sh\n" + body);
        return cache::probe_solver_build(d / "s");
    };
    EXPECT_EQ(probe("true\n"), "sorvenna");
    EXPECT_EQ(probe("echo ''\necho second\n"), "sorvenna");
    EXPECT_EQ(probe("echo '  sorvenna 1.0 build 7  '\necho other\n"), "sorvenna 1.0 build 7");
    EXPECT_EQ(cache::probe_solver_build(d / "missing"), "sorvenna");
    EXPECT_TRUE(cache::solver_build().starts_with("sorvenna "));  // the real solver of this build
}

TEST(Setup, DevelopmentBuild) {
    EXPECT_TRUE(setup::dev_build_for("/x/target/release", ""));
    EXPECT_TRUE(setup::dev_build_for("/x/host/dist", ""));
    EXPECT_FALSE(setup::dev_build_for("/usr/bin", ""));
    EXPECT_TRUE(setup::dev_build_for("/w/build/desktop", "/w/build"));
    // build2 begins with build but is another folder.
    EXPECT_FALSE(setup::dev_build_for("/w/build2/desktop", "/w/build"));
    EXPECT_TRUE(setup::dev_build());
}
