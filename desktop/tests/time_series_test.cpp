// The time series without a window: the frame list and its order, the scale
// range handed to later frames, and the summary.
#include <gtest/gtest.h>

#include "fake_solver.hpp"
#include "fixtures.hpp"
#include "main/time_series.hpp"

using namespace brevant;
namespace fs = std::filesystem;

// The pairs pin down how natural_less orders names. Digit runs compare by value, so 2 comes before
// 10 and "a007b" goes before "a7c" on its last letter. Case is folded: a plain byte compare would
// put "B.png" before "a.png". "IMG_0001.TIF" and "img_1.tif" differ in case and leading zeros
// alone, and neither is less than the other.
TEST(TimeSeries, NaturalOrder) {
    const std::vector<std::tuple<const char*, const char*, bool>> less = {
        {"frame2.jpg", "frame10.jpg", true}, {"frame10.jpg", "frame2.jpg", false},
        {"IMG_0001.TIF", "img_1.tif", false}, {"img_1.tif", "IMG_0001.TIF", false},
        {"a007b", "a7c", true},              {"frame", "frame1", true},
        {"B.png", "a.png", false},           {"x99", "x100", true},
    };
    for (const auto& [a, b, want] : less) EXPECT_EQ(time_series::natural_less(a, b), want) << a << " < " << b;
}

TEST(TimeSeries, FramesOfAFolder) {
    fixture::TempDir t;
    for (const char* name : {"frame10.png", "frame1.png", "._frame3.png", "notes.txt", "FRAME2.TIF", "raw.cr2",
                             "shot.jpeg", ".hidden.jpg"})
        fixture::write_file(t / name, "x");
    // This folder turns up in the expected list, so frame_list picks entries by name and does not
    // look at what kind they are. A caller has to cope with an entry that cannot be read as a
    // picture.
    fs::create_directories(t / "folder.jpg");
    std::vector<std::string> names;
    for (const auto& p : time_series::frame_list(t.path())) names.push_back(p.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"folder.jpg", "frame1.png", "FRAME2.TIF", "frame10.png", "shot.jpeg"}));
    // A folder that does not exist gives an empty list; an exception here would fail the test.
    EXPECT_TRUE(time_series::frame_list(t / "missing").empty());
}

TEST(TimeSeries, ScaleRangeAndSeed) {
    // Zero stands for "no scale known" and adds no arguments. A known scale gives a window of 2.5
    // percent either side: 2.0 * 0.975 = 1.95 and 2.0 * 1.025 = 2.05, written with six decimals.
    EXPECT_TRUE(time_series::scale_args(0).empty());
    EXPECT_EQ(time_series::scale_args(2.0),
              (std::vector<std::string>{"--scale-min", "1.950000", "--scale-max", "2.050000"}));
    EXPECT_EQ(time_series::scale_of(Json::parse(R"({"solution":{"scale_arcsec_px":1.25}})")), 1.25);
    EXPECT_EQ(time_series::scale_of(Json::parse(R"({"scale_arcsec_px":3})")), 3.0);
    // A scale given as text is not converted. It counts as unknown, just like a missing result,
    // and scale_args then leaves the search unbounded.
    EXPECT_EQ(time_series::scale_of(Json::parse(R"({"solution":{"scale_arcsec_px":"2"}})")), 0.0);
    EXPECT_EQ(time_series::scale_of(std::nullopt), 0.0);
}

TEST(TimeSeries, LaterFramesSolveAroundTheFirstScale) {
    fixture::HomeAndJob env;
    // HomeAndJob works out the path of the job folder but does not create it.
    fs::create_directories(env.job_dir);
    const fs::path frames = env.tmp / "frames";
    fs::create_directories(frames);
    for (const char* name : {"f1.tif", "f2.tif", "f3.tif"}) fixture::write_test_tiff(frames / name, 64, 48, 8);
    fixture::FakeSolver fake(env.tmp / "fake");
    // The first frame fails, the second solves at 1.5"/px, the third follows.
    fake.script(1, 1);
    fake.script(2, 0, fixture::solved_json(150, 0.5));
    fake.script(3, 0, fixture::solved_json(150, 0.5));
    // The previous picture's copies and online results must not reach a frame.
    fixture::write_file(env.job_dir / "preview.jpg", "old");
    fixture::write_file(env.job_dir / "field-online.json", "[]");
    auto queue = std::make_shared<EventQueue<Ev>>();
    time_series::Run run{Job::open(env.job_dir), frames, time_series::frame_list(frames), false, fake.program()};
    time_series::run(run, queue);
    std::vector<std::string> statuses;
    std::optional<std::string> summary;
    // The events are taken once, after run has returned, so this relies on the whole series being
    // finished by then.
    for (auto& e : queue->take_all()) {
        if (auto* s = std::get_if<ev::Status>(&e)) statuses.push_back(s->text);
        if (auto* d = std::get_if<ev::TimeSeriesDone>(&e)) summary = d->text;
        // The message after << is evaluated on failure alone. That matters, as std::get would
        // throw for an event that holds something else.
        ASSERT_FALSE(std::holds_alternative<ev::Fail>(e)) << std::get<ev::Fail>(e).text;
    }
    EXPECT_EQ(statuses.front(), "Time series 1/3: f1.tif");
    // The argument checks below index the recorded runs, so too few runs must end the test here.
    ASSERT_GE(fake.runs(), 3);
    const auto has = [](const std::vector<std::string>& args, const char* a) {
        return std::find(args.begin(), args.end(), a) != args.end();
    };
    EXPECT_FALSE(has(fake.args(1), "--scale-min"));
    // The second frame has no range either: the first one failed, so there was no scale to pass
    // on.
    EXPECT_FALSE(has(fake.args(2), "--scale-min"));
    const auto third = fake.args(fake.runs());
    const auto at = std::find(third.begin(), third.end(), "--scale-min");
    ASSERT_NE(at, third.end());
    // The flags and their values alternate, so at + 1 is the minimum and at + 3 the maximum.
    // Around 1.5 they are 1.5 * 0.975 = 1.4625 and 1.5 * 1.025 = 1.5375.
    EXPECT_EQ(*(at + 1), "1.462500");
    EXPECT_EQ(*(at + 3), "1.537500");
    EXPECT_FALSE(fs::exists(env.job_dir / "preview.jpg"));
    EXPECT_FALSE(fs::exists(env.job_dir / "field-online.json"));
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->starts_with("Time series done. ")) << *summary;
    // The frame that failed is named; no movie was asked for.
    EXPECT_NE(summary->find(" failed. Not solved: f1.tif."), std::string::npos) << *summary;
    EXPECT_EQ(summary->find("MP4"), std::string::npos) << *summary;
}

TEST(TimeSeries, FailedFramesAreNamedByWhy) {
    using W = time_series::FrameFailure::Why;
    const struct {
        std::vector<time_series::FrameFailure> failures;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{{"b.png", W::NotSolved}}, " Not solved: b.png."},
        {{{"c.tif", W::NotSaved}, {"a.jpg", W::Unreadable}, {"b.png", W::NotSolved}, {"d.png", W::NotSolved}},
         " Could not read: a.jpg. Not solved: b.png, d.png. Could not save: c.tif."},
        {{{"1", W::NotSolved}, {"2", W::NotSolved}, {"3", W::NotSolved}, {"4", W::NotSolved}, {"5", W::NotSolved},
          {"6", W::NotSolved}, {"7", W::NotSolved}},
         " Not solved: 1, 2, 3, 4, 5 and 2 more."},
    };
    // The reasons come out in a fixed order (unreadable, not solved, not saved) whatever the order
    // of the failures, while names within a reason keep theirs. Five names are written out and the
    // rest counted: 7 failures give "and 2 more". Each sentence starts with a space, so the text
    // can be appended to a summary and an empty list adds nothing.
    for (const auto& c : cases) EXPECT_EQ(time_series::failures_text(c.failures), c.text);
}

TEST(TimeSeries, NothingSavedIsAnErrorAndLeavesNoFolder) {
    fixture::HomeAndJob env;
    fs::create_directories(env.job_dir);
    const fs::path frames = env.tmp / "frames";
    fs::create_directories(frames);
    // The file is listed for its name but cannot be decoded, so it uses up no solver run: run 1
    // below belongs to b.tif.
    fixture::write_file(frames / "a.tif", "not a picture");
    for (const char* name : {"b.tif", "c.tif"}) fixture::write_test_tiff(frames / name, 64, 48, 8);
    fixture::FakeSolver fake(env.tmp / "fake");
    // b: the solver refuses the picture with its reason; c: no match.
    fake.script(1, 3, "", "too few usable stars (0; need >= 8)");
    // Runs 2 to 4 all end with the same status, so c.tif stays unsolved even if it is tried more
    // than once.
    fake.script(2, 2);
    fake.script(3, 2);
    fake.script(4, 2);
    const auto series = [&] {
        auto queue = std::make_shared<EventQueue<Ev>>();
        time_series::Run run{Job::open(env.job_dir), frames, time_series::frame_list(frames), true, fake.program()};
        time_series::run(run, queue);
        std::optional<ev::TimeSeriesDone> done;
        for (auto& e : queue->take_all())
            if (auto* d = std::get_if<ev::TimeSeriesDone>(&e)) done = *d;
        return done;
    };
    auto done = series();
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->error);
    EXPECT_TRUE(done->error->starts_with("The time series saved no frame: 3 of 3 failed. Could not read: a.tif. "
                                         "Not solved: b.tif, c.tif. b.tif: "))
        << *done->error;
    EXPECT_TRUE(done->text.starts_with("Time series done. 0 saved, 3 failed.")) << done->text;
    // The output folder must not be left behind when the series put nothing in it.
    EXPECT_FALSE(fs::exists(frames / "annotated"));
    // A folder that was there before, with the user's files, stays as it was.
    fixture::write_file(frames / "annotated" / "keep.txt", "mine");
    done = series();
    ASSERT_TRUE(done && done->error);
    EXPECT_TRUE(fs::exists(frames / "annotated" / "keep.txt"));
}

TEST(TimeSeries, NothingSavedErrorNamesTheFirstReason) {
    using W = time_series::FrameFailure::Why;
    // The first argument is the number of frames, the list holds the failures: 3 of 4. The reason
    // quoted at the end is the first one that is not empty, so a.png is passed over and c.png's is
    // not reached. The closing full stop is added to it.
    EXPECT_EQ(time_series::nothing_saved_error(
                  4, {{"a.png", W::NotSolved, ""}, {"b.png", W::NotSolved, "Tycho-2 did not lock it"},
                      {"c.png", W::NotSaved, "disk full."}}),
              "The time series saved no frame: 3 of 4 failed. Not solved: a.png, b.png. Could not save: c.png. "
              "b.png: Tycho-2 did not lock it.");
}
