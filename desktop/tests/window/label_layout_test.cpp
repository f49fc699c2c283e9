// The reports of the five samples in the app's web view with the app's page
// scripts, at label sizes 100 % and 180 %: what the page paints, measured
// by the label probe, has no label on another label or on a grid label, no
// label cut by the picture's edge or under a panel, in the window and in the
// saved picture alike.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "harness.hpp"
#include "job.hpp"
#include "page.hpp"
#include "platform.hpp"

namespace brevant {
namespace {

namespace fs = std::filesystem;
using testwin::Harness;
using testwin::Json;

Json run_probe(Harness& h, double factor, bool bake) {
    // The probe is asynchronous: its answer is kept in the page and read back.
    h.eval(fmt::format("window.__labels = null; labelProbe({}, {}).then(r => {{ window.__labels = r; }},"
                       " e => {{ window.__labels = {{ failures: [String(e)], data: {{}} }}; }}); 0",
                       factor, bake ? "true" : "false"));
    Json r;
    platform::iterate_until(
        [&] {
            r = h.eval_json("window.__labels");
            return r.is_object();
        },
        60000);
    return r;
}

TEST(LabelLayout, NoLabelCoversAnotherOnEverySampleAtBothSizes) {
    const std::string probe = fixture::read_file(BREVANT_TEST_LAYOUT_PROBE);
    ASSERT_FALSE(probe.empty());
    for (const char* sample : {"m31", "m33", "m42", "n7000", "pleiades"}) {
        const auto& report = testwin::Report::get(sample);
        ASSERT_TRUE(report.error.empty()) << report.error;
        fixture::HomeAndJob env;
        fs::copy(report.job, env.job_dir, fs::copy_options::recursive);
        // A window of 1366 x 768's page size: the picture at about half its size.
        Harness h(env.job_dir, 1326, 608);
        ASSERT_TRUE(h.load("sky://localhost/preview.html"));
        ASSERT_TRUE(platform::iterate_until([&] { return h.eval("view.ready") == "true"; }, 20000)) << sample;
        const Job job = Job::open(env.job_dir);
        for (const auto& s : page::preview_scripts(job, "1.0 · b0001")) h.eval(s + "\n;0");
        h.eval(page::online_stars_js(env.job_dir) + "\n;0");
        h.eval(probe + "\n;0");
        for (const double factor : {1.0, 1.8}) {
            for (const bool bake : {false, true}) {
                const Json r = run_probe(h, factor, bake);
                const std::string where = fmt::format("{} at {:.0f} %{}", sample, factor * 100, bake ? ", saved" : "");
                ASSERT_TRUE(r.is_object()) << where << ": the probe gave no answer";
                EXPECT_EQ(r["failures"], Json::array()) << where << ": " << r["failures"].dump(1);
                // Something to measure: labels of objects or stars, and the grid's.
                EXPECT_GE(r["data"].value("labels", 0), 3) << where << ": " << r["data"].dump();
                EXPECT_GE(r["data"].value("grid", 0), 2) << where << ": " << r["data"].dump();
            }
        }
        EXPECT_EQ(h.eval_json("window.__testErrors"), Json::array()) << sample;
    }
}

}  // namespace
}  // namespace brevant
