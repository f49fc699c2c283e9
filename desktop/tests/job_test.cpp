/*
 * Runs the job folder code against real temporary folders and compares the bytes it leaves on
 * disk. Job::open comes first wherever progress, apply status or timings are written, since those
 * calls take the folder from the Job. Progress lines pass through a tracker that keeps state from
 * call to call, so the order of records within a test decides the later expectations. Scratch
 * guards register paths that remove_scratch undoes while the guards are still alive.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fixtures.hpp"
#include "job.hpp"

using namespace brevant;
using fixture::ScopedEnv;
using fixture::TempDir;
namespace fs = std::filesystem;

TEST(JobFolder, OpenReadsJobJsonOrNull) {
    TempDir d;
    // Opening creates the folder with its parents, and a missing job.json gives null, not an
    // error.
    EXPECT_TRUE(Job::open(d / "a/b").data.is_null());
    EXPECT_TRUE(fs::is_directory(d / "a/b"));
    fixture::write_file(d / "j/job.json", "[1,2]");
    EXPECT_EQ(Job::open(d / "j").data, Json::parse("[1,2]"));
    fixture::write_file(d / "k/job.json", "{not json");
    EXPECT_TRUE(Job::open(d / "k").data.is_null());
    // The byte 0xff cannot occur in UTF-8, so this text is refused just like malformed JSON and
    // leaves the data null.
    fixture::write_file(d / "u/job.json", "\"\xff\"");
    EXPECT_TRUE(Job::open(d / "u").data.is_null());
}

TEST(JobFolder, ApplyIsSixteenBytes) {
    TempDir d;
    Job j = Job::open(d.path());
    j.write_apply(ApplyStatus::Ok);
    EXPECT_EQ(fixture::read_file(d / "apply.json"), "{\"status\":\"ok\"}\n");
    // The second status replaces the first; nothing is appended.
    j.write_apply(ApplyStatus::Cancel);
    EXPECT_EQ(fixture::read_file(d / "apply.json"), "{\"status\":\"cancel\"}\n");
}

TEST(JobFolder, ClearOutputsRemovesWhatExists) {
    TempDir d;
    Job j = Job::open(d.path());
    fixture::write_file(d / "a.json", "1");
    fixture::write_file(d / "c.json", "1");
    // b.json does not exist, and its absence must not stop the removal of c.json after it.
    j.clear_outputs({"a.json", "b.json", "c.json"});
    EXPECT_FALSE(fs::exists(d / "a.json"));
    EXPECT_FALSE(fs::exists(d / "c.json"));
}

TEST(JobFiles, WriteAtomicLeavesNoTemporaryFile) {
    TempDir d;
    EXPECT_TRUE(job::write_atomic(d / "progress.json", "{}"));
    EXPECT_TRUE(job::write_atomic(d / "state", "x"));
    EXPECT_EQ(fixture::read_file(d / "state"), "x");
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(d.path())) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"progress.json", "state"}));
    // The atomic write does not create a missing parent folder; it reports false. write_pretty, by
    // contrast, makes its parents.
    EXPECT_FALSE(job::write_atomic(d / "missing-folder/x.json", "{}"));
}

TEST(JobFiles, ConcurrentWritersLeaveOneWholeFile) {
    // Several writers of one target: a reader only ever sees one writer's
    // whole text, and the last rename wins.
    TempDir d;
    const fs::path target = d / "settings.json";
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            // Each writer repeats one letter, so text mixed from two writers shows as a differing
            // character and a partial file as a wrong size.
            const std::string body(200000, char('a' + w));
            for (int i = 0; i < 40; ++i) job::write_atomic(target, body);
        });
    std::atomic<bool> torn{false};
    std::thread reader([&] {
        for (int i = 0; i < 400; ++i) {
            const std::string s = fixture::read_file(target);
            // The reader can start before the first file is in place, so an empty read is not
            // counted as torn.
            if (s.empty()) continue;
            if (s.size() != 200000 || s.find_first_not_of(s[0]) != std::string::npos) torn = true;
        }
    });
    for (auto& t : writers) t.join();
    reader.join();
    EXPECT_FALSE(torn);
    const std::string s = fixture::read_file(target);
    EXPECT_EQ(s.size(), 200000u);
    // After 160 writes the target is the single entry left, so each temporary file was renamed or
    // removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
}

TEST(JobFiles, WritePrettyCreatesParentsAndPrintsAsSpecified) {
    TempDir d;
    Json v = Json::object();
    // Keys stay in insertion order, b before a. A whole double keeps its ".0", and infinity
    // becomes null because JSON has no such number.
    v["b"] = 100.0;
    v["a"] = Json::array();
    v["c"] = Json::object();
    v["d"] = std::numeric_limits<double>::infinity();
    job::write_pretty(d / "x/y/z.json", v);
    EXPECT_EQ(fixture::read_file(d / "x/y/z.json"), "{\n  \"b\": 100.0,\n  \"a\": [],\n  \"c\": {},\n  \"d\": null\n}");
    EXPECT_EQ(job::compact(Json::parse(R"({"z":1,"a":[1.5,2]})")), R"({"z":1,"a":[1.5,2]})");
}

TEST(JobFiles, JsonLiteral) {
    TempDir d;
    EXPECT_EQ(Job::json_literal(d.path(), "none.json", {"g"}), "[]");
    fixture::write_file(d / "o.json", "{ \"a\" : 1 }");
    EXPECT_EQ(Job::json_literal(d.path(), "o.json", {"g"}), "{\"a\":1}");
    // 2501 stars: the 2500 brightest in ascending order; magnitude from the
    // first key holding a number; entries without one count as 99.
    Json stars = Json::array();
    // Values fall from 25.01 at id 0 to 0.01 at id 2500. Star 7 counts as -1 and comes first, id
    // 2500 follows, and star 3 at 99 is the faintest, so it is the one dropped to get down to
    // 2500.
    for (int i = 0; i < 2501; ++i) {
        Json s = Json::object();
        s["id"] = i;
        if (i == 7) s["g"] = "x", s["v"] = -1.0;          // g no number: v counts
        else if (i != 3) s["g"] = double(2501 - i) / 100;  // #3 has none: 99
        stars.push_back(s);
    }
    fixture::write_file(d / "field-gaia.json", stars.dump());
    Json kept = Json::parse(Job::json_literal(d.path(), "field-gaia.json", {"g", "v"}));
    ASSERT_EQ(kept.size(), 2500u);
    EXPECT_EQ(kept[0]["id"], 7);
    EXPECT_EQ(kept[1]["id"], 2500);
    for (const auto& s : kept) EXPECT_NE(s["id"], 3);
    // Now exactly 2500 stars remain, which is within the limit, so nothing is sorted or cut.
    stars.erase(stars.begin());
    fixture::write_file(d / "e.json", stars.dump());
    EXPECT_EQ(Json::parse(Job::json_literal(d.path(), "e.json", {"g"}))[0]["id"], 1);  // file order kept
}

TEST(JobFiles, LockLine) {
    TempDir d;
    auto line = [&](const std::string& text) {
        fixture::write_file(d / "sorvenna.json", text);
        return Job::lock_line(d.path());
    };
    EXPECT_EQ(line(R"({"solution":{"ra_deg":83.8227,"dec_deg":-5.3911}})"), "Lock  RA 83.823  Dec -5.391");
    EXPECT_EQ(line(R"({"solution":{"crval":[10.5,-20.25]}})"), "Lock  RA 10.500  Dec -20.250");
    // A null under ra_deg ends the search: the usable "ra" beside it is not tried.
    EXPECT_EQ(line(R"({"solution":{"ra_deg":null,"ra":5,"dec":1}})"), std::nullopt);
    // When solution is not an object, the values are read from the top level instead.
    EXPECT_EQ(line(R"({"solution":"x","ra":1,"dec":2})"), "Lock  RA 1.000  Dec 2.000");
    EXPECT_EQ(line("not json"), std::nullopt);
}

TEST(Progress, LinesToProgressJson) {
    TempDir d;
    Job j = Job::open(d.path());
    job::ProgressTracker t;
    // The bracketed tag becomes the checklist key and is cut from the display. The check mark
    // stays in the display but is removed from the label, and it marks the row as done.
    auto r = t.record(j, "[scan] \u2713 Detecting stars", 40);
    EXPECT_EQ(r.display, "\u2713 Detecting stars");
    ASSERT_EQ(r.checklist.size(), 1u);
    EXPECT_EQ(r.checklist[0].key, "scan");
    EXPECT_EQ(r.checklist[0].label, "Detecting stars");
    EXPECT_TRUE(r.checklist[0].done);
    EXPECT_EQ(fixture::read_file(d / "progress.json"),
              "{\"pc\":40.0,\"current\":\"\u2713 Detecting stars\",\"step\":[\"\u2713 Detecting stars\"],"
              "\"checklist\":[{\"key\":\"scan\",\"label\":\"Detecting stars\",\"done\":true}]}");

    job::ProgressTracker u;
    u.record(j, "[a] one", 1);
    u.record(j, "[b] two", 2);
    // Moving on to b has marked a as done. A repeated tag changes the label of its row and adds no
    // second one.
    r = u.record(j, "[b] again", 3);
    EXPECT_TRUE(r.checklist[0].done);
    EXPECT_FALSE(r.checklist[1].done);
    EXPECT_EQ(r.checklist[1].label, "again");
    // A tag with no text after it adds no row and is displayed as it stands.
    r = u.record(j, "[x]", 4);
    EXPECT_EQ(r.display, "[x]");
    EXPECT_EQ(r.checklist.size(), 2u);
    r = u.record(j, "[aaaaaaaaaaaaaaaaaaaaaaaaa] long tag", 5);  // 25 characters: no tag
    EXPECT_EQ(r.display, "[aaaaaaaaaaaaaaaaaaaaaaaaa] long tag");
    r = u.record(j, "[a.b] dot", 5);
    EXPECT_EQ(r.display, "[a.b] dot");
    u.record(j, "Working, 12 s left", 6);
    u.record(j, "Working, nearly done", 6);
    u.record(j, "plain", 7);
    u.record(j, "plain", 8);
    Json p = Json::parse(fixture::read_file(d / "progress.json"));
    // A countdown line would otherwise add a new step at every tick, so it is kept out of the
    // steps; a line repeated in succession is listed once.
    for (const auto& s : p["step"]) EXPECT_EQ(s.get<std::string>().find("left"), std::string::npos);
    EXPECT_EQ(std::count(p["step"].begin(), p["step"].end(), "plain"), 1);
    u.record(j, "[b] again", 9);  // clears b, which "[x]" had marked done
    r = u.record(j, "no tag", 99.8);
    EXPECT_FALSE(r.checklist[1].done);
    // At 99.8 the open row stays open, but 99.95 counts as the end and marks it done without a
    // tag.
    r = u.record(j, "no tag", 99.95);
    EXPECT_TRUE(r.checklist[1].done);
    // The three characters in front of "Done" are replaced by the single check mark before
    // display.
    r = u.record(j, "\u00e2\u0153\u201d Done", 10);
    EXPECT_EQ(r.display, "\u2713 Done");
    EXPECT_EQ(u.record(j, "   ", 10).display, "");
}

TEST(Progress, PercentageRounding) {
    TempDir d;
    Job j = Job::open(d.path());
    // Values are held to 0 to 100 and rounded to one decimal. As a double, 12.35 lies just below
    // that value, so printing it directly with one digit would give 12.3; scaling by ten first
    // gives 123.5, which rounds up to 12.4.
    for (auto [pc, text] : {std::pair{150.0, "100.0"}, {-3.0, "0.0"}, {12.34, "12.3"}, {12.35, "12.4"}}) {
        job::ProgressTracker t;
        t.record(j, "x", pc);
        EXPECT_TRUE(fixture::read_file(d / "progress.json").starts_with(std::string("{\"pc\":") + text + ","))
            << pc;
    }
}

TEST(PerfTimings, SwitchAndMerge) {
    TempDir d;
    Job j = Job::open(d.path());
    {
        // With the variable unset, recording does nothing and creates no file. The inner block
        // ends this override before the next one begins.
        ScopedEnv off("QY_PERF_TRACE", std::nullopt);
        job::perf_record_ms(j, "a_ms", 1);
        EXPECT_FALSE(fs::exists(d / "perf-timings.json"));
    }
    for (const char* v : {" ", "0", "off", "false"}) {
        ScopedEnv e("QY_PERF_TRACE", v);
        EXPECT_FALSE(job::perf_trace_enabled()) << v;
    }
    ScopedEnv on("QY_PERF_TRACE", "yes");
    job::perf_record_ms(j, "a_ms", 1.26);
    job::perf_record_ms(j, "b_ms", 2);
    // The second a_ms replaces the first instead of adding to it, and keeps its place ahead of
    // b_ms; 3.04 is written as 3.0.
    job::perf_record_ms(j, "a_ms", 3.04);
    EXPECT_EQ(fixture::read_file(d / "perf-timings.json"),
              "{\n  \"app_stages\": {\n    \"a_ms\": 3.0,\n    \"b_ms\": 2.0\n  }\n}");
    fixture::write_file(d / "hh-perf.json", "{}");
    job::perf_reset(j);
    EXPECT_FALSE(fs::exists(d / "perf-timings.json"));
    EXPECT_FALSE(fs::exists(d / "hh-perf.json"));
}

TEST(JobFiles, ScratchOfRunsUnderWayIsUndoneLatestFirst) {
    fixture::TempDir t;
    // A layer moved aside twice (as the align run does), a work folder, and
    // a work file whose run ended before the app did.
    fixture::write_file(t / "aside.tif", "handed over");
    fixture::write_file(t / "page.tif", "a copy");
    fixture::write_file(t / "work/part", "x");
    fixture::write_file(t / "done.f32", "kept by its run");
    {
        // This guard ends with its block, before remove_scratch runs, so its file is no longer
        // registered and survives.
        const job::ScratchGuard ended(t / "done.f32");
    }
    // Both guards restore to input.tif. Undone latest first, page.tif lands there and aside.tif
    // then replaces it, leaving "handed over"; the opposite order would leave "a copy". The guards
    // need names, since an unnamed one would be destroyed at once and register nothing for the
    // call below.
    const job::ScratchGuard aside(t / "aside.tif", t / "input.tif");
    const job::ScratchGuard page(t / "page.tif", t / "input.tif");
    const job::ScratchGuard work(t / "work");
    const job::ScratchGuard missing(t / "never-made.f32");
    fs::create_directories(t / "empty-out");
    fixture::write_file(t / "out/saved.png", "a frame");
    // Such a guard removes its folder only if it is still empty, so a folder holding a saved frame
    // is kept.
    const auto empty_out = job::ScratchGuard::empty_folder(t / "empty-out");
    const auto out = job::ScratchGuard::empty_folder(t / "out");
    job::remove_scratch();
    EXPECT_EQ(fixture::read_file(t / "input.tif"), "handed over");
    EXPECT_FALSE(fs::exists(t / "aside.tif"));
    EXPECT_FALSE(fs::exists(t / "page.tif"));
    EXPECT_FALSE(fs::exists(t / "work"));
    EXPECT_TRUE(fs::exists(t / "done.f32"));
    EXPECT_FALSE(fs::exists(t / "empty-out"));
    EXPECT_EQ(fixture::read_file(t / "out/saved.png"), "a frame");
}
