// The Lightroom mode's start-up and headless runs: the command line, batch
// files, the batch plan, FITS header hints and XMP, and the runs' own errors.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "codecs.hpp"
#include "fixtures.hpp"
#include "job_threads.hpp"
#include "lr_app.hpp"
#include "lr_app/batch.hpp"
#include "lr_app/fits.hpp"
#include "lr_app/handback.hpp"
#include "lr_app/headless.hpp"
#include "lr_app/platesolve.hpp"
#include "lr_app/startup.hpp"
#include "lr_tiff.hpp"

using namespace brevant;
using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

// Puts a program path at index 0, as in a real argv, so the options begin at index 1. The cases
// use args[1] as their label and therefore need at least one option each.
std::vector<std::string> argv_of(std::initializer_list<std::string> rest) {
    std::vector<std::string> a{"/opt/brevant"};
    a.insert(a.end(), rest);
    return a;
}

// The build is text, not a number, so its leading zeros survive into the label "1.4.2 (build
// 0064)".
const paths::Release kRelease{"1.4.2", "0064"};

}  // namespace

TEST(LrStartup, JobFolderAndModeFromTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> job;
        bool headless;
    } cases[] = {
        {argv_of({"--lr-job", "A", "--job", "B"}), "A", false},
        {argv_of({"--job", "B"}), "B", false},
        {argv_of({"--job", "B", "--lr-job"}), "B", false},
        {argv_of({"--lr-job", "--job", "B"}), "B", false},  // an option is never taken for a folder
        {argv_of({"--lr-batch"}), std::nullopt, false},  // a batch option without its value selects nothing
        {argv_of({"--lr-batch", "x.json", "--lr-job", "A"}), "A", true},
        {argv_of({"--headless"}), std::nullopt, true},
        {argv_of({"--lr-job", "--headless"}), std::nullopt, true},
    };
    // With both folder options given, the value of --lr-job is used. When --lr-job is followed by
    // another option it has no value, and --job supplies the folder. A run is headless through
    // --headless or through --lr-batch with a value; --lr-batch alone does not count.
    for (const auto& c : cases) {
        const auto a = lr_app::read_lightroom_args(c.args);
        EXPECT_EQ(a.job, c.job) << c.args[1];
        EXPECT_EQ(a.runs_headless(), c.headless) << c.args[1];
    }
    // An option without its value is named, unless a second name stands in.
    const std::pair<std::vector<std::string>, std::optional<std::string>> missing[] = {
        {argv_of({"--lr-job", "--headless"}), "--lr-job"},
        {argv_of({"--job", "B", "--lr-job"}), std::nullopt},
        {argv_of({"--headless", "--lr-batch"}), "--lr-batch"},
        {argv_of({"--headless", "--lr-job", "J", "--mode"}), "--mode"},
        {argv_of({"--headless", "--lr-job", "J", "--mode", "round"}), std::nullopt},
    };
    // In "--job B --lr-job" the last option lacks its value, but the folder is already known from
    // --job, so nothing is reported. In "--lr-job --headless" no other option names a folder, so
    // "--lr-job" is reported.
    for (const auto& [args, option] : missing) EXPECT_EQ(lr_app::read_lightroom_args(args).missing_value, option);
    EXPECT_TRUE(lr_app::read_lightroom_args(argv_of({"--edit-in", "/p.tif"})).edit_in);
}

TEST(LrStartup, BatchFilesBecomeRequestsInTheirOwnJobFolder) {
    TempDir tmp;
    // The folder lies beside the batch file and is named after its stem plus "-job". A bare name
    // such as "list" gets "./" in front, so the result still has a parent folder.
    EXPECT_EQ(lr_app::batch_job_folder("/x/lr-batch.json"), fs::path("/x/lr-batch-job"));
    EXPECT_EQ(lr_app::batch_job_folder("list"), fs::path("./list-job"));
    // A bare array is taken as the items of a metadata batch. An object keeps its own members, and
    // a missing mode is added after them. Any other value, here the number 3, gives a batch with
    // no items.
    EXPECT_EQ(job::compact(lr_app::batch_request(Json::array({1}))), R"({"mode":"metadata-batch","items":[1]})");
    EXPECT_EQ(job::compact(lr_app::batch_request(Json{{"mode", "metadata"}, {"items", 2}})),
              R"({"mode":"metadata","items":2})");
    EXPECT_EQ(job::compact(lr_app::batch_request(Json{{"items", Json::array()}})),
              R"({"items":[],"mode":"metadata-batch"})");
    EXPECT_EQ(job::compact(lr_app::batch_request(Json(3))), R"({"mode":"metadata-batch","items":[]})");

    fixture::write_file(tmp / "lr-batch.json", R"([{"id":"a"}])");
    lr_app::LightroomArgs a;
    a.batch = (tmp / "lr-batch.json").string();
    // Both a batch and a job folder are set, to show that the batch decides where the run takes
    // place.
    a.job = (tmp / "ignored").string();
    const auto plan = lr_app::plan_headless(a);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->job_dir, tmp / "lr-batch-job");
    EXPECT_EQ(plan->mode, "metadata-batch");
    // The test did not make this folder: plan_headless creates it and writes the request built
    // from the batch file's array there.
    EXPECT_EQ(job::read_json(tmp / "lr-batch-job" / "lr-request.json").value()["items"][0]["id"], "a");

    // A folder runs as it stands.
    a.batch = (tmp / "lr-batch-job").string();
    // The request is removed first so that a rewritten one would show. A folder given as the batch
    // is used under its own name, without a second "-job" and without a new lr-request.json.
    fs::remove(tmp / "lr-batch-job" / "lr-request.json");
    EXPECT_EQ(lr_app::plan_headless(a).value().job_dir, tmp / "lr-batch-job");
    EXPECT_FALSE(fs::exists(tmp / "lr-batch-job" / "lr-request.json"));
}

TEST(LrStartup, WindowStartFromTheRequestAndTheOptions) {
    fixture::HomeAndJob env;
    fixture::write_file(env.job_dir / "lr-request.json",
                        R"({"mode":"fits","files":[],"fits_files":["/a.fits"]})");
    // Stands in for the question whether setup is still needed. False leads to SetupReady and true
    // to SetupNeeded when nothing on the command line decides otherwise.
    const auto never = [](const Job&) { return false; };
    lr_app::LightroomArgs a;
    a.job = env.job_dir.string();
    auto s = lr_app::plan_window(a, never).value();
    EXPECT_EQ(s.state, lr_app::StartState::OpenPicture);
    EXPECT_EQ(s.section, "fits");
    EXPECT_FALSE(s.pending_fits);  // an empty "files" does not fall back to "fits_files"
    EXPECT_TRUE(s.job_named);
    fixture::write_file(env.job_dir / "lr-request.json", R"({"mode":"fits","fits_files":["/a.fits"]})");
    EXPECT_TRUE(lr_app::plan_window(a, never).value().pending_fits);
    a.mode = "annotate";
    s = lr_app::plan_window(a, never).value();
    // "annotate" is no section of its own: it opens "stars" with a flag set. "settings" below
    // likewise changes only the view, and the section still comes from the request's "fits".
    EXPECT_TRUE(s.annotate_at_start);
    EXPECT_EQ(s.section, "stars");
    a.mode = "settings";
    s = lr_app::plan_window(a, never).value();
    EXPECT_EQ(std::pair(s.section, s.view), std::pair(std::string("fits"), std::string("settings")));
    fixture::write_file(env.job_dir / "lr-request.json", "[not json");
    a.mode.reset();
    // A request that cannot be parsed counts as an empty object and does not stop the window. The
    // mode option is cleared first, so nothing but the request is left to name a tool.
    EXPECT_EQ(lr_app::plan_window(a, never).value().request, Json::object());

    // A mode that is not a text names no tool: the window does not open as
    // if none were given, but refuses it as the headless road does.
    const fs::path request = env.job_dir / "lr-request.json";
    for (const auto& [text, kind] : {std::pair{"7", "a JSON number"}, {"null", "JSON null"}, {"true", "a JSON boolean"},
                                     {R"(["fits"])", "a JSON array"}, {R"({"fits":1})", "a JSON object"}}) {
        // Doubled braces are fmt's escape for single ones, so the first row writes {"mode": 7}.
        // The values are spelled in compact form because the message repeats them as compact JSON,
        // for example: unsupported mode: ["fits"] (a JSON array).
        fixture::write_file(request, fmt::format(R"({{"mode": {}}})", text));
        const auto refused = lr_app::plan_window(a, never);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().message,
                  fmt::format("{}: unsupported mode: {} ({})", request.string(), text, kind));
        // The refusal also carries the job folder, so whoever receives it knows which job it
        // belongs to.
        EXPECT_EQ(refused.error().job_dir, env.job_dir);
        lr_app::LightroomArgs headless = a;
        headless.headless = true;
        EXPECT_EQ(lr_app::plan_headless(headless).error().message,
                  fmt::format("{}: unsupported headless mode: {} ({})", request.string(), text, kind));
        // The --mode option names the tool itself: the request's is not read.
        lr_app::LightroomArgs named = a;
        named.mode = "annotate";
        EXPECT_TRUE(lr_app::plan_window(named, never).value().annotate_at_start) << text;
    }
    fs::remove(request);
    // With the request file gone, the named job folder alone is enough to open the picture window.
    EXPECT_EQ(lr_app::plan_window(a, never).value().state, lr_app::StartState::OpenPicture);

    lr_app::LightroomArgs none;
    EXPECT_EQ(lr_app::plan_window(none, never).value().state, lr_app::StartState::SetupReady);
    EXPECT_EQ(lr_app::plan_window(none, [](const Job&) { return true; }).value().state, lr_app::StartState::SetupNeeded);
    none.setup = true;
    EXPECT_EQ(lr_app::plan_window(none, never).value().state, lr_app::StartState::SetupForced);
    // The setup option is still set from the step above, so this shows that the Lightroom option
    // outranks it. With no job folder given, the request is made up as {"mode":"fits"}.
    none.lightroom = true;
    s = lr_app::plan_window(none, never).value();
    EXPECT_EQ(s.state, lr_app::StartState::OpenPicture);
    EXPECT_EQ(job::compact(s.request), R"({"mode":"fits"})");
    lr_app::LightroomArgs picture;
    picture.picture = (env.tmp / "unreadable.png").string();
    fixture::write_file(*picture.picture, "not a picture");
    // A picture that cannot be read does not fail the start. The window falls back to the setup
    // page and the general Lightroom job folder.
    s = lr_app::plan_window(picture, never).value();
    EXPECT_EQ(s.state, lr_app::StartState::SetupReady);
    EXPECT_EQ(s.job.dir, paths::lightroom_job());
}

TEST(LrStartup, AValueTakingOptionSwallowsTheNextArgument) {
    TempDir tmp;
    const std::string p = (tmp / "pic.tif").string(), q = (tmp / "other.tif").string();
    // Both files exist, so when one of them is passed over it is because of its place after an
    // option, not because it is missing.
    fixture::write_file(p, "x");
    fixture::write_file(q, "y");
    // The value of --catalog-hint is skipped even though it names a real file. Without that, a
    // path meant for an option could be opened as the picture.
    EXPECT_EQ(lr_app::positional_file_arg_in(argv_of({p, "--catalog-hint", q})), p);
    EXPECT_EQ(lr_app::positional_file_arg_in(argv_of({"--mode", p})), std::nullopt);
    // "--mode" takes "--job" as its value, so the picture after it is free.
    EXPECT_EQ(lr_app::positional_file_arg_in(argv_of({"--mode", "--job", p})), p);
}

TEST(LrHeadless, FailedRunsAreHandedBackUnlessTheyWroteTheirOwnAnswer) {
    fixture::HomeAndJob env;
    fixture::ScopedEnv autotest("BREVANT_AUTOTEST", "1");
    struct Case {
        const char* why;
        std::optional<std::string> mode;
        const char* request;
        // The same sentence is expected on the error stream and in apply.json. It is a std::string
        // because the last row builds its text from the job folder's path at run time.
        std::string error;
    } cases[] = {
        {"a capital letter is no mode", "Annotate", "{}", "Unsupported headless mode: Annotate"},
        {"files as text fails even with fits_files", "fits", R"({"files":"a.fits","fits_files":["b.fits"]})",
         "No FITS or XISF files specified."},
        {"metadata-only without a picture", "metadata-only", R"({"input_path":"/no/such.jpg"})",
         "No input image found for metadata-only plate solve: /no/such.jpg is not there"},
        {"annotate without a picture", "annotate", R"({"input_path":"/no/such.jpg"})",
         "No input image found for Annotate Sky: /no/such.jpg is not there"},
        {"a batch without items", std::nullopt, R"({"mode":"metadata-batch"})", 
         "Missing items array for metadata-batch in " + (env.job_dir / "lr-request.json").string() + "."},
    };
    for (const auto& c : cases) {
        // The folder is emptied before each row, so the apply.json of the row before cannot pass
        // for this one's answer.
        fs::remove_all(env.job_dir);
        fixture::write_file(env.job_dir / "lr-request.json", c.request);
        lr_app::LightroomArgs a;
        a.headless = true;
        a.job = env.job_dir.string();
        // An empty mode leaves the choice to the request file, which is how the last row reaches
        // metadata-batch.
        a.mode = c.mode;
        std::ostringstream out, err;
        EXPECT_EQ(lr_app::run_headless_main(a, kRelease, out, err), 1) << c.why;
        EXPECT_EQ(err.str(), std::string("HEADLESS_ERROR: ") + c.error + "\n") << c.why;
        // The "HEADLESS_ERROR: " prefix belongs to the error stream only. apply.json gets the bare
        // sentence in the error form, without a "code" member.
        EXPECT_EQ(job::read_json(env.job_dir / "apply.json").value(), (Json{{"status", "error"}, {"error", c.error}}))
            << c.why;
    }
    // An answer left by an earlier run never stands for this one; the run's own answer is kept.
    fixture::write_file(env.job_dir / "apply.json", R"({"status":"ok"})");
    lr_app::LightroomArgs a;
    a.headless = true;
    a.job = env.job_dir.string();
    a.mode = "Annotate";
    std::ostringstream out, err;
    EXPECT_EQ(lr_app::run_headless_main(a, kRelease, out, err), 1);
    // This run fails before any tool starts, so the "ok" written above would still be there if old
    // answers were not replaced.
    EXPECT_EQ(job::read_json(env.job_dir / "apply.json").value()["status"], "error");
    fixture::write_file(env.job_dir / "lr-request.json", R"({"mode":"fits","files":["/no/such.fits"]})");
    a.mode.reset();
    EXPECT_EQ(lr_app::run_headless_main(a, kRelease, out, err), 1);
    // The import writes its own apply.json with a "failed" list before the run ends with 1. The
    // general error form has no such list, so finding it proves that the general form was not
    // written over it.
    EXPECT_EQ(job::read_json(env.job_dir / "apply.json").value()["failed"][0]["source"], "/no/such.fits");
}

TEST(LrHeadless, ProgressLinesAndOverlayOpacity) {
    // The number is padded to five places with one decimal, so the lines stay aligned up to 100.0.
    // 4.25 is exact in binary and lies halfway, and it is rounded to the even digit, giving 4.2.
    EXPECT_EQ(lr_app::progress_line(4.25, "Removing stars"), "[  4.2%] Removing stars\n");
    EXPECT_EQ(lr_app::progress_line(100, "Done"), "[100.0%] Done\n");
    EXPECT_EQ(lr_app::software_label(kRelease), "Loomstead 1.4.2 (build 0064)");
    TempDir tmp;
    const Job job = Job::open(tmp.path());
    struct Case {
        std::optional<const char*> text;
        double want;
    } cases[] = {{std::nullopt, 100}, {" 65 \n", 65}, {"lots", 100}, {"", 100}, {"12.5", 12.5}, {"7x", 100}};
    for (const auto& c : cases) {
        // Removing the file first keeps the rows independent. The text is trimmed and then has to
        // be a number as a whole: " 65 \n" gives 65, while "7x", an empty file or no file at all
        // give the default of 100.
        fs::remove(job.file("overlay-opacity.txt"));
        if (c.text) fixture::write_file(job.file("overlay-opacity.txt"), *c.text);
        EXPECT_EQ(lr_app::overlay_opacity(job), c.want) << c.text.value_or("(none)");
    }
}

TEST(LrBatch, WorkersAndSolverThreads) {
    struct Case {
        bool on;
        unsigned cpus;
        std::size_t items;
        std::size_t workers;
        std::optional<unsigned> threads;
    } cases[] = {
        {true, 8, 10, 4, 2u}, {true, 16, 10, 4, 4u}, {true, 16, 3, 3, 5u}, {true, 2, 10, 2, 2u},
        {true, 8, 1, 1, std::nullopt}, {true, 8, 0, 1, std::nullopt}, {false, 16, 10, 1, std::nullopt},
        {true, 3, 10, 3, 2u},
    };
    // The workers are the smallest of 4, the CPUs and the items, but at least 1. With several
    // workers the CPUs are divided among them, rounded down, with at least 2 threads each: 16 CPUs
    // and 3 items give 16 / 3 = 5, and 3 CPUs with 3 workers are raised from 1 to 2. A single
    // worker gets no thread limit.
    for (const auto& c : cases) {
        const auto plan = lr_app::plan_batch(c.on, c.cpus, c.items);
        EXPECT_EQ(plan.workers, c.workers) << c.cpus << " cpus, " << c.items << " items";
        EXPECT_EQ(plan.solver_threads, c.threads) << c.cpus << " cpus, " << c.items << " items";
    }
    const char* off[] = {"0", " off ", "false"};
    for (const char* v : off) {
        // The switch value is trimmed before it is compared, so " off " counts as off. The
        // variable is set only for one turn of the loop.
        fixture::ScopedEnv e("QY_PERF_BATCH", v);
        EXPECT_FALSE(lr_app::batch_switch_on()) << v;
    }
    // Unsets the variable, so a value in the environment of whoever runs the tests cannot decide
    // the result. Unset means on.
    fixture::ScopedEnv e("QY_PERF_BATCH", std::nullopt);
    EXPECT_TRUE(lr_app::batch_switch_on());
}

TEST(LrBatch, AnItemsFolderTheBatchDidNotMakeIsNeverRemoved) {
    fixture::HomeAndJob env;
    const Job job = Job::open(env.job_dir);
    fixture::write_file(job.file("items/holiday.jpg"), "precious");
    std::ostringstream out;
    // An empty items array is a valid batch, unlike a missing one, so what stops this run is the
    // unmarked folder and not the request.
    const auto r = lr_app::run_metadata_batch(job, Json{{"items", Json::array()}}, std::chrono::steady_clock::now(), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), job.file("items").string() + ": exists and was not made by a batch; not removed");
    EXPECT_EQ(fixture::read_file(job.file("items/holiday.jpg")), "precious");

    // A marked folder is the batch's own: an empty batch replaces it and reports zeros.
    fs::remove_all(job.file("items"));
    // The marker file inside "items" is what tells a batch's own folder from one the user made.
    // With it present the whole folder may be removed, including item folders left by an earlier
    // batch.
    fixture::write_file(job.file("items") / lr_app::kItemsMarker, "");
    fixture::write_file(job.file("items/item_0000/stale.json"), "{}");
    ASSERT_TRUE(lr_app::run_metadata_batch(job, Json{{"items", Json::array()}}, std::chrono::steady_clock::now(), out));
    // The same stream was passed to the refused run above, so this exact match also shows that the
    // refusal printed nothing.
    EXPECT_EQ(out.str(), "HEADLESS_OK metadata-batch solved=0 unsolved=0 errors=0\n");
    EXPECT_FALSE(fs::exists(job.file("items/item_0000")));
    EXPECT_EQ(job::compact(job::read_json(job.file("batch-results.json")).value()), R"({"results":[]})");
    const Json apply = job::read_json(job.file("apply.json")).value();
    EXPECT_EQ(apply["item_count"], 0);
    // The member is present and null, since with no items there is no metadata file to point to.
    EXPECT_EQ(apply["metadata_path"], nullptr);
}

TEST(LrBatch, ItemsWithoutAPictureFailAlone) {
    TempDir tmp;
    // An item has a first and a second picture path. Here the first does not exist and the second
    // is empty, and the error names the first.
    job_threads::BatchItem item{tmp / "none.jpg", "", Job::open(tmp / "item")};
    const auto o = job_threads::solve_batch_item(item, true, std::nullopt);
    EXPECT_EQ(o.error, "No input image found for metadata-only plate solve: " + (tmp / "none.jpg").string() + " is not there");
    EXPECT_FALSE(o.solved || o.key);
    fixture::write_file(tmp / "broken.jpg", "no picture");
    // The first path is still missing, so the second is tried, and the error then names that file.
    item.second = tmp / "broken.jpg";
    // The reader's reason follows the file's name.
    const auto broken = job_threads::solve_batch_item(item, true, std::nullopt).error.value_or("");
    EXPECT_TRUE(broken.starts_with("Could not read image " + (tmp / "broken.jpg").string() + ": ")) << broken;
    // Asks for at least six characters of reason after the prefix without fixing the wording,
    // which comes from the image reader.
    EXPECT_GT(broken.size(), ("Could not read image " + (tmp / "broken.jpg").string() + ": ").size() + 5) << broken;
}

TEST(LrPlate, StaleSolutionsAreRecognised) {
    using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        const char* result;
        Size size;
        bool fits;
    } cases[] = {
        {R"({"solution":{"width":6000,"height":4000}})", std::pair(6000u, 4000u), true},
        {R"({"solution":{"width":6000,"height":4000}})", std::pair(4000u, 6000u), false},
        {R"({"solution":{"width":6000,"height":4000}})", std::nullopt, true},
        {R"({"solution":{"width":6000.0,"height":4000}})", std::nullopt, false},
        {R"({"solution":{"width":0,"height":4000}})", std::nullopt, false},
        {R"({"solution":{"width":-6000,"height":4000}})", std::nullopt, false},
        {R"({"status":"solved"})", std::nullopt, false},
        {"[1]", std::nullopt, false},
    };
    // With a size given, width and height must match in that order, so 4000x6000 does not fit a
    // 6000x4000 solution. Without one, only the form is checked: both must be positive integers,
    // which rules out 0, -6000 and 6000.0.
    for (const auto& c : cases) EXPECT_EQ(lr_app::solution_fits(Json::parse(c.result), c.size), c.fits) << c.result;

    // A stale solution goes with its field catalogue; nothing solved: the "not solved" metadata.
    fixture::HomeAndJob env;
    const Job job = Job::open(env.job_dir);
    // The picture is 40 wide and 60 high while the solution below says 60x40, as after a rotation.
    // That makes the solution stale.
    fixture::write_test_tiff(job.file("input.tif"), 40, 60, 8);
    fixture::write_file(job.file("sorvenna.json"), R"({"status":"solved","solution":{"width":60,"height":40}})");
    fixture::write_file(job.file("field-dsos.json"), "[]");
    const auto meta = lr_app::ensure_plate_metadata(job, "Reduce Noise", false);
    EXPECT_EQ(meta, job.file("lr-metadata.json"));
    EXPECT_FALSE(job.has("sorvenna.json") || job.has("field-dsos.json"));
    EXPECT_EQ(job::compact(job::read_json(*meta).value()), R"({"plate_solved":false,"tool":"Reduce Noise"})");

    // Metadata that cannot be written is no path, and apply.json then says null.
    fs::remove(job.file("lr-metadata.json"));
    // A folder under the file's name makes the write fail. The child inside it keeps the folder
    // from being removed like an empty one.
    fs::create_directories(job.file("lr-metadata.json") / "in-the-way");
    const auto none = lr_app::ensure_plate_metadata(job, "Reduce Noise", false);
    EXPECT_FALSE(none);
    // lr_apply_ok only builds the Json, so the null member can be checked without writing
    // apply.json.
    EXPECT_EQ(lr_app::lr_apply_ok("", none, nullptr)["metadata_path"], nullptr);
}

TEST(LrFits, HeaderScaleHints) {
    struct Case {
        std::map<std::string, std::string> cards;
        double lo, hi;
    } cases[] = {
        {{{"FOCALLEN", "400"}, {"XPIXSZ", "3.76"}, {"XBINNING", "2"}}, 1.4362, 5.2350},
        {{{"PIXSCALE", "2.0"}, {"FOCALLEN", "400"}, {"XPIXSZ", "3.76"}}, 1.6, 2.5},
        {{{"FOCALLEN", "400"}, {"XPIXSZ", "3.76"}, {"XBINNING", "0.5"}}, 1.4362, 2.6175},
        {{{"FOCALLEN", "400"}}, 0, 0},
        {{{"SECPIX", "n/a"}}, 0, 0},
    };
    // The scale is 206.265 x pixel size / focal length, here 206.265 x 3.76 / 400 = 1.9389. The
    // low end is that divided by 1.35 (1.4362), and the high end is multiplied by the binning and
    // by 1.35 (5.2350 for 2). A binning below 1 counts as 1, giving 2.6175. PIXSCALE takes
    // precedence over the optics and uses a factor of 1.25: 2.0 gives 1.6 to 2.5. With too few or
    // unreadable cards both ends are 0.
    for (const auto& c : cases) {
        const auto h = lr_app::fits_scale_hint(c.cards);
        EXPECT_NEAR(h.lo, c.lo, 5e-5);
        EXPECT_NEAR(h.hi, c.hi, 5e-5);
    }
    // 1 July is 182 days into the 366 of 2024, so the epoch is about 2024.497, well inside the
    // tolerance.
    EXPECT_NEAR(lr_app::fits_scale_hint({{"DATE-OBS", "2024-07-01T00:00:00"}}).epoch, 2024.5, 0.01);

    // Cards from whole blocks only, up to END; quotes and comments stripped.
    TempDir tmp;
    // Pads a card to the fixed 80 characters. The text must not be longer than that, since the
    // unsigned subtraction would wrap round to a huge count.
    const auto card = [](std::string text) { return text.append(80 - text.size(), ' '); };
    std::string header = card("SIMPLE  =                    T") + card("TELESCOP= 'RedCat 51'  / scope") +
                         card("focallen=                  250 / mm");
    // Header blocks are 2880 bytes, which is 36 cards. Three cards fill 240 bytes and the rest is
    // blanks, so only this first block is complete while the second has just 160 bytes.
    header.append(2880 - header.size(), ' ');
    std::string second = card("XPIXSZ  =                 3.76") + card("END");
    fixture::write_file(tmp / "a.fits", header + second);
    auto cards = lr_app::read_primary_header(tmp / "a.fits");
    EXPECT_EQ(cards["TELESCOP"], "RedCat 51");
    // The card was written as "focallen" and is found in capitals, so keywords are folded to upper
    // case on reading.
    EXPECT_EQ(cards["FOCALLEN"], "250");
    EXPECT_FALSE(cards.contains("XPIXSZ"));  // in a block the file ends inside
    // Only the padding changes for XPIXSZ: once its block is complete, the same card is read.
    second.append(2880 - second.size(), ' ');
    fixture::write_file(tmp / "a.fits", header + second + card("PIXSCALE=  9"));
    cards = lr_app::read_primary_header(tmp / "a.fits");
    EXPECT_EQ(cards["XPIXSZ"], "3.76");
    EXPECT_FALSE(cards.contains("PIXSCALE"));  // after END
}

TEST(LrFits, XmpPacketIsByteExact) {
    const std::string head =
        "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
        " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "  <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n";
    const std::string tail = "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
    // These sizes guard the test's own constants, so a slip in the long escaped texts is told
    // apart from a change in build_fits_xmp.
    ASSERT_EQ(head.size(), 273u);
    ASSERT_EQ(tail.size(), 65u);
    // & and the angle brackets are escaped in the description, and each keyword gets its own list
    // entry in the order given.
    EXPECT_EQ(lr_app::build_fits_xmp("Loomstead 1.4.2 (build 0064)", "RA 05h & <Orion>",
                                     {"Orion", "M 42"}),
              head + "   <xmp:CreatorTool>Loomstead 1.4.2 (build 0064)</xmp:CreatorTool>\n"
                     "   <dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">RA 05h &amp; &lt;Orion&gt;"
                     "</rdf:li></rdf:Alt></dc:description>\n"
                     "   <dc:subject><rdf:Bag>\n    <rdf:li>Orion</rdf:li>\n    <rdf:li>M 42</rdf:li>\n"
                     "   </rdf:Bag></dc:subject>\n" + tail);
    // A blank tool name and a missing description leave out their whole elements instead of
    // writing empty ones.
    EXPECT_EQ(lr_app::build_fits_xmp("  ", std::nullopt, {"M 42"}),
              head + "   <dc:subject><rdf:Bag>\n    <rdf:li>M 42</rdf:li>\n   </rdf:Bag></dc:subject>\n" + tail);
}

TEST(LrFits, SettingsOfHeadlessRunsAndOfTheWindow) {
    const Json prefs{{"fitsStretch", false}, {"fitsBayer", "GRBG"}};
    // In a headless run the text "yes" counts as true, and a blank out_dir is passed over in
    // favour of output_dir. What the request does not say, here stretch and bayer, comes from the
    // preferences.
    auto s = lr_app::fits_settings(Json{{"plateSolve", "yes"}, {"out_dir", "  "}, {"output_dir", "/o"}}, prefs, false);
    EXPECT_TRUE(s.plate_solve);
    EXPECT_FALSE(s.stretch);
    EXPECT_EQ(s.bayer, "GRBG");
    EXPECT_EQ(s.out_dir, fs::path("/o"));
    // Both spellings are present and disagree: a headless run goes by plate_solve. The request's
    // own stretch overrides the preference.
    s = lr_app::fits_settings(Json{{"plate_solve", false}, {"plateSolve", true}, {"stretch", true}}, prefs, false);
    EXPECT_FALSE(s.plate_solve);
    EXPECT_TRUE(s.stretch);
    EXPECT_FALSE(s.out_dir);
    // With the last argument true, for the window, plateSolve wins over plate_solve instead. The
    // folder is taken as typed, spaces included.
    s = lr_app::fits_settings(Json{{"plate_solve", false}, {"plateSolve", true}, {"outDir", " /w "}}, prefs, true);
    EXPECT_TRUE(s.plate_solve);
    EXPECT_EQ(s.out_dir, fs::path(" /w "));
}

TEST(LrFits, JobWindowWorkerWithoutAFile) {
    TempDir tmp;
    // The missing file is reported before anything is written, so no loaded-fits.tif appears in
    // the job folder.
    const auto r = lr_app::load_fits_for_job(Job::open(tmp.path()), std::nullopt, true, "auto", "L", {});
    EXPECT_EQ(r.error(), "No file was handed over.");
    EXPECT_FALSE(fs::exists(tmp / "loaded-fits.tif"));
}

TEST(LrExport, ConvertedSavesLeaveNoTemporaryFileUnlessTheyFail) {
    TempDir tmp;
    const Job job = Job::open(tmp / "job");
    fixture::write_test_tiff(job.file("input.tif"), 32, 24, 16);
    job_threads::ExportJob w;
    w.job = job;
    w.output = tmp / "out.png";
    w.software = "L";
    w.success_text = "Saved";
    // When not direct, the picture goes through tmp-saveas.tif in the job folder and is converted
    // from there to the format of the output's extension.
    w.direct = false;
    // The pair holds whether the export failed and the text to show, so false goes with
    // success_text.
    EXPECT_EQ(job_threads::run_export(w), std::pair(false, std::string("Saved")));
    EXPECT_EQ(codecs::read_size(tmp / "out.png", false).value(), std::pair(32u, 24u));
    EXPECT_FALSE(job.has("tmp-saveas.tif"));
    // The export to .webp fails, and in that case the intermediate TIFF stays in the job folder,
    // so the edited picture is still there.
    w.output = tmp / "out.webp";
    EXPECT_TRUE(job_threads::run_export(w).first);
    EXPECT_TRUE(job.has("tmp-saveas.tif"));
    w.output = tmp / "out.tif";
    w.direct = true;
    EXPECT_EQ(job_threads::run_export(w), std::pair(false, std::string("Saved")));
    EXPECT_EQ(codecs::read_size(tmp / "out.tif", false).value(), std::pair(32u, 24u));
}

// Every road that writes a picture the user named: a link is written through
// to the file at its end (made there when it is missing) and stays a link; a
// folder or a FIFO under the name is refused by its kind, left as it was, and
// no temporary file stays anywhere.
TEST(LrExport, NamedOutputsFollowLinksAndRefuseOtherKinds) {
    TempDir tmp;
    const Job job = Job::open(tmp / "job");
    fixture::write_test_tiff(job.file("input.tif"), 32, 24, 16);
    const std::vector<std::uint16_t> samples(32 * 24 * 3, 4000);
    const std::vector<std::uint8_t> rgb8(32 * 24 * 3, 90);
    const auto export_to = [&](bool direct) {
        // `direct` is copied because it is a parameter of the outer lambda and is gone by the time
        // the returned writer runs. The job lives until the test ends, so a reference to it is
        // enough.
        return [&, direct](const fs::path& out) -> std::expected<void, std::string> {
            job_threads::ExportJob w;
            w.job = job;
            w.output = out;
            w.software = "L";
            w.success_text = "Saved";
            w.direct = direct;
            auto [failed, text] = job_threads::run_export(w);
            if (failed) return std::unexpected(text);
            return {};
        };
    };
    using Write = std::function<std::expected<void, std::string>(const fs::path&)>;
    // The first text names both the trace and the road's own folder, so the roads cannot disturb
    // each other. The extension must suit what the road writes, as the exports choose their format
    // by it.
    const std::vector<std::tuple<std::string, std::string, Write>> roads = {
        {"apply", ".tif",
         [&](const fs::path& out) -> std::expected<void, std::string> {
             auto r = lr_tiff::write_rgb16_tiff_with_compression(out, samples, 32, 24, {}, "L", 0, false);
             if (!r) return std::unexpected(r.error());
             return {};
         }},
        {"save-as-tiff", ".tif", export_to(true)},
        {"save-as-png", ".png", export_to(false)},
        {"save-as-jpeg", ".jpg", export_to(false)},
        {"save-as-8bit", ".tif", [&](const fs::path& out) { return codecs::write_rgb8_tiff_replacing(out, 32, 24, rgb8); }},
        {"bytes", ".png",
         [&](const fs::path& out) {
             const auto png = codecs::encode_rgba_png(1, 1, std::vector<std::uint8_t>{1, 2, 3, 255});
             // The byte view points into `png`, which lives until the call has returned.
             return job::write_output_file(out, {reinterpret_cast<const char*>(png->data()), png->size()});
         }},
    };
    for (const auto& [road, ext, write] : roads) {
        SCOPED_TRACE(road);
        const fs::path dir = tmp / road, elsewhere = dir / "elsewhere";
        fs::create_directories(elsewhere);
        fixture::write_file(elsewhere / ("kept" + ext), "earlier");
        fs::create_symlink(elsewhere / ("kept" + ext), dir / ("link" + ext));
        // This link is relative, so it has to be resolved from the folder it lies in and not from
        // the working directory. The link above is absolute and covers the other case.
        fs::create_symlink(fs::path("elsewhere") / ("new" + ext), dir / ("dangling" + ext));
        fs::create_directory(dir / ("folder" + ext));
        // Nothing reads from this FIFO, so a plain blocking open for writing would hang the test.
        // The kind has to be checked before the output is opened.
        ASSERT_EQ(::mkfifo((dir / ("fifo" + ext)).c_str(), 0644), 0);
        for (const auto& [name, lands] : {std::pair{"link", "kept"}, std::pair{"dangling", "new"}}) {
            const fs::path out = dir / (name + ext);
            const auto r = write(out);
            ASSERT_TRUE(r) << name << ": " << r.error();
            EXPECT_TRUE(fs::is_symlink(out)) << name;
            // "kept" began as the text "earlier", so a readable picture size proves that the file
            // behind the link was replaced. For "new" it proves that the file was made.
            EXPECT_TRUE(codecs::read_size(elsewhere / (lands + ext), false)) << name;
        }
        for (const auto& [name, kind] : {std::pair{"folder", "a folder"}, std::pair{"fifo", "a FIFO"}}) {
            const fs::path out = dir / (name + ext);
            const auto r = write(out);
            ASSERT_FALSE(r) << name;
            EXPECT_EQ(r.error(), fmt::format("{}: {}, not a regular file", out.string(), kind));
        }
        EXPECT_TRUE(fs::is_directory(dir / ("folder" + ext)));
        EXPECT_TRUE(fs::is_fifo(dir / ("fifo" + ext)));
        std::vector<std::string> names;
        // The walk covers the link's folder and the target's folder, so a temporary file beside
        // either would show up as an extra name.
        for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"dangling" + ext, "elsewhere", "fifo" + ext, "folder" + ext,
                                                   "kept" + ext, "link" + ext, "new" + ext}));
    }
    // Refused exports leave no intermediate file, unlike the failed .webp conversion in the test
    // above.
    EXPECT_FALSE(job.has("tmp-saveas.tif"));
}

TEST(LrFits, ALightroomImportAlwaysHandsSomethingBack) {
    fixture::HomeAndJob env;
    const Job job = Job::open(env.job_dir);
    // Entries that are not text, here the 3, are dropped. As soon as "files" is present
    // "fits_files" is not read, even when "files" is a bare text and yields nothing.
    EXPECT_EQ(lr_app::fits_files_of(Json{{"files", Json::array({"a.fits", 3, "b.xisf"})}, {"fits_files", {"c"}}}),
              (std::vector<fs::path>{"a.fits", "b.xisf"}));
    EXPECT_TRUE(lr_app::fits_files_of(Json{{"files", "a.fits"}, {"fits_files", {"c"}}}).empty());
    EXPECT_EQ(lr_app::fits_files_of(Json{{"fits_files", {"c"}}}), (std::vector<fs::path>{"c"}));

    // Each file fails on its own; with nothing made the import hands back the error naming each file.
    fixture::write_file(env.tmp / "broken.fits", "SIMPLE  = F");
    // One file is a fragment of a header and the other does not exist. The second is still tried
    // after the first has failed, so both appear in `failed`, in the order given.
    const auto outcome = lr_app::convert_fits_batch(job, "L", {env.tmp / "broken.fits", env.tmp / "never.fits"},
                                                    {}, {});
    ASSERT_TRUE(outcome.items.empty());
    ASSERT_EQ(outcome.failed.size(), 2u);
    EXPECT_EQ(outcome.failed[1].source, env.tmp / "never.fits");
    lr_app::write_fits_import_handback(job.dir, outcome);
    const Json apply = job::read_json(job.file("apply.json")).value();
    EXPECT_EQ(apply["status"], "error");
    // The sentence shows only file names, joined with "; ", while the "failed" list keeps the full
    // source paths.
    EXPECT_EQ(apply["error"], "FITS / XISF open failed: broken.fits: " + outcome.failed[0].error +
                                  "; never.fits: " + outcome.failed[1].error);
    EXPECT_EQ(apply["failed"][1]["source"], (env.tmp / "never.fits").string());
    EXPECT_FALSE(fs::exists(env.tmp / "never.tif"));
    EXPECT_FALSE(fs::exists(env.tmp / "broken.tif"));
    // With no pictures and no failures there is nothing to report as an error, so the answer is
    // "ok" with an empty list.
    lr_app::write_fits_import_handback(job.dir, lr_app::FitsImport{});
    EXPECT_EQ(job::compact(job::read_json(job.file("apply.json")).value()), R"({"status":"ok","imported":[]})");
}

TEST(LrHeadless, RoundAndNoiseOptions) {
    struct Case {
        const char* request;
        double strength;
        std::optional<std::string> gpu;
        std::string doc;
    } cases[] = {
        {R"({"options":{"roundStrength":1.7}})", 1.0, std::nullopt, "lightroom-input"},
        {R"({"options":{"roundStrength":-0.3,"strength":0.5}})", 0.0, std::nullopt, "lightroom-input"},
        {R"({"options":{"roundStrength":"x","strength":0.5}})", 1.0, std::nullopt, "lightroom-input"},
        {R"({"options":{"strength":0.5,"gpuDevice":"AUTO"},"source_path":"/p/M31.tif"})", 0.5, std::nullopt,
         "/p/M31.tif"},
        {R"({"strength":0.25,"gpuDevice":"gpu:1"})", 0.25, "gpu:1", "lightroom-input"},
    };
    for (const auto& c : cases) {
        // roundStrength comes before strength and is limited to 0 to 1, so 1.7 becomes 1.0 and
        // -0.3 becomes 0.0. A roundStrength that is not a number gives 1.0 and does not fall back
        // to strength. The last row has no "options", and its members are read from the request
        // itself.
        const auto o = lr_app::round_options(Json::parse(c.request));
        EXPECT_EQ(o.strength, c.strength) << c.request;
        // "AUTO" means no fixed device and comes out as no value, while "gpu:1" is passed on as it
        // stands.
        EXPECT_EQ(o.params.gpu_device, c.gpu) << c.request;
        EXPECT_EQ(o.params.doc_path, c.doc) << c.request;
        EXPECT_EQ(o.params.round_strength, 1.0) << c.request;  // the engine always runs at full blend
    }
    // These values reach the engine's parameters unscaled: 120 stays 120 and is not limited the
    // way the blend strength is.
    const auto full = lr_app::round_options(Json::parse(
        R"({"options":{"quality":"high","starRamp":30,"fieldUniformity":70,"enhanceNebula":true,"nebulaStrength":120}})"));
    EXPECT_EQ(full.params.quality, "high");
    EXPECT_EQ(full.params.star_ramp, 30);
    EXPECT_EQ(full.params.field_uniformity, 70);
    EXPECT_TRUE(full.params.enhance_nebula);
    EXPECT_EQ(full.params.nebula_strength, 120);
    // The noise strength follows the same pattern: 2 is limited to 1.0, and a strength outside
    // "options" is read too.
    EXPECT_EQ(lr_app::noise_strength(Json::parse(R"({"options":{"noiseStrength":2}})")), 1.0);
    EXPECT_EQ(lr_app::noise_strength(Json::parse(R"({"strength":0.3})")), 0.3);
}
