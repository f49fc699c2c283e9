/*
 * Tests the desktop loop's helpers by calling them directly, with no window shown: the event
 * queue, the scripts sent to the page, the choice of a run's one request, the resize and bake
 * timers, the hand-back files and the opening of documents. The cases share a fixture that
 * supplies a job folder and a scratch folder, and much of the behaviour under test is driven by
 * which files exist in that job folder. Many tests therefore add files step by step, and a later
 * expectation depends on what earlier lines wrote or removed. Timers are given their times as
 * arguments, so deadlines of many seconds are checked without sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixtures.hpp"
#include "tasks.hpp"
#include <algorithm>

#include "main/annotate.hpp"
#include "main/handback.hpp"
#include "main/loop.hpp"
#include "page.hpp"

using namespace brevant;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// HomeAndJob is a base class, so job_dir is already set when the member initialiser opens the job.
// GoogleTest builds a new fixture object for each test.
struct Loop : ::testing::Test, fixture::HomeAndJob {
    Job job = Job::open(job_dir);
};

}  // namespace

TEST_F(Loop, ProxyQueuesFromThreadsAndRefusesAfterTheEnd) {
    // Atomic because four posting threads may run the wake callback at the same time.
    std::atomic<int> wakes{0};
    auto queue = std::make_shared<EventQueue<Ev>>([&] { ++wakes; });
    Proxy proxy = queue;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([proxy, t] {
            // The text carries both poster and sequence number: poster 2's event 17 is "2017",
            // which splits back into 2017 / 1000 = 2 and 2017 % 1000 = 17. This holds while each
            // poster sends fewer than 1000 events.
            for (int i = 0; i < 250; ++i) proxy->post(ev::Status{std::to_string(t * 1000 + i)});
        });
    std::size_t got = 0;
    // Starts at -1 so that each poster's first event, number 0, passes the strictly-greater check.
    std::vector<int> last(4, -1);
    while (got < 1000) {
        queue->wait_until(std::chrono::steady_clock::now() + 100ms);
        // One take may return no events, one or many from mixed posters, so the loop counts events
        // and not wake-ups.
        for (auto& e : queue->take_all()) {
            const int v = std::stoi(std::get<ev::Status>(e).text);
            EXPECT_GT(v % 1000, last[v / 1000]);  // each poster's events keep their order
            last[v / 1000] = v % 1000;
            ++got;
        }
    }
    // Joining before the wake count is read makes sure that every post call has returned, its
    // callback included.
    for (auto& p : posters) p.join();
    EXPECT_EQ(got, 1000u);
    // One wake for each accepted post, 4 * 250 = 1000; wakes are not merged when events pile up.
    EXPECT_EQ(wakes.load(), 1000);

    EXPECT_TRUE(proxy->post(ev::Quit{}));
    // The Quit posted just above is still queued here. Closing discards it, which is why take_all
    // is empty afterwards, and the refused Reused event wakes nobody: 1000 + 1 for Quit = 1001.
    queue->close();
    EXPECT_FALSE(proxy->post(ev::Reused{}));  // the poster drops the event
    EXPECT_TRUE(queue->take_all().empty());
    EXPECT_EQ(wakes.load(), 1001);
}

TEST_F(Loop, ScriptsForThePage) {
    // The gauge value is rounded to a whole number, 42.6 to 43, and the JSON list travels as a
    // quoted string. The star distance answer below goes in unquoted instead, as an object
    // literal. The && guard makes either script do nothing in a page that lacks the function.
    EXPECT_EQ(loop::gauge_script(42.6, "Removing \"stars\"", R"([{"k":1}])"),
              R"(window.setGauge&&setGauge(43,"Removing \"stars\"","[{\"k\":1}]"))");
    EXPECT_EQ(loop::star_distance_script("HIP 27989", R"({"ok":false})"),
              R"(window.__skyStarDistanceResult&&window.__skyStarDistanceResult("HIP 27989",{"ok":false}))");
    // A missing detail becomes the bare word null, not an empty string.
    EXPECT_EQ(loop::setup_step_script(3, "done", std::nullopt), "setStep(3,'done',null)");
    // The line break must arrive as an escape, since a raw one would end the JavaScript string
    // literal with a syntax error.
    EXPECT_EQ(loop::setup_step_script(2, "error", "disk\nfull"), "setStep(2,'error',\"disk\\nfull\")");
    EXPECT_EQ(loop::setup_progress_script(0.25, "Copying"), "setBar(0.25);setStep(2,'active',\"Copying\")");
    // The flag means failure: the second argument is the file name when it is false and the reason
    // when it is true.
    EXPECT_EQ(loop::saved_status(false, "a.png"), "Saved a.png");
    EXPECT_EQ(loop::saved_status(true, "save_annotated.py is missing"), "Save failed. save_annotated.py is missing");

    EXPECT_EQ(page::js_string("a\"b\\c\nd é\x01\t"), "\"a\\\"b\\\\c\\nd é\\u0001\\t\"");
    EXPECT_EQ(page::esc("<b>&<"), "&lt;b&gt;&amp;&lt;");
}

TEST_F(Loop, TheOneRequestOfARun) {
    using loop::Request;
    // The remaining inputs keep their defaults, so no set-up is needed in the first four checks.
    const loop::RequestInputs host{.host_request = true};
    EXPECT_EQ(loop::first_request(job, host), Request::Solve);
    // The request files pile up and none is removed, so each new one must outrank those before it:
    // fits, then stars, then align, with a plain solve when there is none.
    fixture::write_file(job.file("align-request.json"), "{}");
    EXPECT_EQ(loop::first_request(job, host), Request::Align);
    fixture::write_file(job.file("star-request.json"), "{}");
    EXPECT_EQ(loop::first_request(job, host), Request::Stars);  // stars before align
    fixture::write_file(job.file("fits-request.json"), "{}");
    EXPECT_EQ(loop::first_request(job, host), Request::Fits);
    // All three request files still exist here, yet without a host request they are not looked at.
    EXPECT_EQ(loop::first_request(job, {}), Request::SetupStart);
    // Needed set-up comes before the host's request and its files. It is only offered unless the
    // argument or the autotest asks for the install.
    EXPECT_EQ(loop::first_request(job, {.setup_needed = true, .host_request = true}), Request::SetupOffer);
    EXPECT_EQ(loop::first_request(job, {.setup_needed = true, .setup_arg = true}), Request::SetupInstall);
    EXPECT_EQ(loop::first_request(job, {.setup_needed = true, .autotest_install = true}), Request::SetupInstall);
    EXPECT_EQ(loop::setup_mode(Request::SetupInstall), 1);
    EXPECT_EQ(loop::setup_mode(Request::SetupOffer), 0);
    EXPECT_EQ(loop::setup_mode(Request::SetupStart), 2);

    EXPECT_EQ(loop::autotest_save_target("save:/tmp/a.png"), fs::path("/tmp/a.png"));
    EXPECT_EQ(loop::autotest_save_target("apply"), std::nullopt);
    EXPECT_EQ(loop::autotest_save_target("save"), std::nullopt);  // four characters: Apply
}

TEST_F(Loop, WindowSizeSavedOnceAfterResizing) {
    // Ten resizes come 50 ms apart with five polls after each, and none is due because every
    // resize restarts the quiet period.
    loop::ResizeDebounce d;
    const auto t0 = std::chrono::steady_clock::now();
    int saves = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> saved;
    for (int i = 0; i < 10; ++i) {
        d.resized(1000 + i, 700 + i, t0 + i * 50ms);
        for (auto t = t0 + i * 50ms; t < t0 + (i + 1) * 50ms; t += 10ms)
            if (auto s = d.due(t)) ++saves;
    }
    // The tenth resize has i = 9, so it falls at 9 * 50 = 450 ms and carries the size 1009 x 709.
    const auto last = t0 + 450ms;
    EXPECT_FALSE(d.due(last + 600ms));  // not strictly more than 0.6 s yet
    saved = d.due(last + 601ms);
    EXPECT_EQ(saves, 0);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, (std::pair<std::uint32_t, std::uint32_t>{1009, 709}));
    EXPECT_FALSE(d.due(last + 2s));  // once
}

TEST_F(Loop, HandBackFinishesOnce) {
    handback::HandBack h;
    const auto t0 = handback::Clock::now();
    // The script's argument is true for a bake without a save target and false for one with a
    // target.
    EXPECT_EQ(h.bake(std::nullopt, t0), "window.__skyBakeOverlay ? window.__skyBakeOverlay(true) : 'missing'");
    EXPECT_EQ(h.bake("/tmp/x.png", t0 + 10s), "window.__skyBakeOverlay ? window.__skyBakeOverlay(false) : 'missing'");
    EXPECT_FALSE(h.due(t0 + 45s));  // the second bake restarted the deadline
    // The limit is 45 s from the latest bake and includes its end: 10 s + 45 s = 55 s. Asking
    // whether it is due leaves the bake pending; only take removes it.
    EXPECT_TRUE(h.due(t0 + 55s));
    auto p = h.take();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->save_target, fs::path("/tmp/x.png"));  // replaced
    EXPECT_FALSE(h.due(t0 + 100s));
    EXPECT_FALSE(h.take());  // a late answer finds nothing pending

    // The page's answer may come as a JSON string or as bare text, and both forms of missing must
    // match. The comparison is case-sensitive, and an answer that is neither missing nor a data
    // URL means keep waiting.
    const struct {
        std::string answer;
        handback::Answer kind;
    } cases[] = {
        {"\"missing\"", handback::Answer::Missing},
        {"missing", handback::Answer::Missing},
        {"\"data:image/png;base64,AAAA\"", handback::Answer::DataUrl},
        {"true", handback::Answer::Wait},
        {"", handback::Answer::Wait},
        {"\"Missing\"", handback::Answer::Wait},
    };
    for (const auto& c : cases)
        EXPECT_EQ(handback::classify_answer(handback::answer_value(c.answer)), c.kind) << c.answer;
}

TEST_F(Loop, ApplyTellsOkOnlyWithALayer) {
    handback::FinalStatus final_status;
    // Without overlay.png the call returns false but still writes apply.json, so the host gets an
    // error to read.
    EXPECT_FALSE(handback::write_apply_answer(job));
    const std::string err = fixture::read_file(job.file("apply.json"));
    EXPECT_EQ(err, std::string(R"({"status":"error","error":")") + handback::kNoLayerError + "\"}\n");
    fixture::write_file(job.file("overlay.png"), "png");
    EXPECT_TRUE(handback::write_apply_answer(job));
    EXPECT_EQ(fixture::read_file(job.file("apply.json")), "{\"status\":\"ok\"}\n");
    final_status.written();
    final_status.on_close(job);  // closing afterwards keeps the answer
    EXPECT_EQ(fixture::read_file(job.file("apply.json")), "{\"status\":\"ok\"}\n");
    // The choice rests on the object and not on the file: a FinalStatus that was never told of a
    // written answer puts cancel over the "ok" already on disk.
    handback::FinalStatus fresh;
    fresh.on_close(job);
    EXPECT_EQ(fixture::read_file(job.file("apply.json")), "{\"status\":\"cancel\"}\n");

    EXPECT_FALSE(handback::is_filter_job(job));
    fixture::write_file(job.file("job.json"), R"({"source":"filter"})");
    EXPECT_TRUE(handback::is_filter_job(Job::open(job_dir)));
    // A source of the wrong JSON type counts as no filter job and does not throw.
    fixture::write_file(job.file("job.json"), R"({"source":7})");
    EXPECT_FALSE(handback::is_filter_job(Job::open(job_dir)));
}

TEST_F(Loop, PhotoshopPlacementUsesOnlyTheAppsScript) {
    // Quotes and backslashes in the path are escaped, as either would otherwise change where the
    // AppleScript string ends or what it holds.
    EXPECT_EQ(handback::photoshop_statement("/tmp/a \"b\\c/place_overlay.jsx"),
              "tell application id \"com.adobe.Photoshop\" to do javascript file POSIX file "
              "\"/tmp/a \\\"b\\\\c/place_overlay.jsx\"");

    const fs::path planted = job.file("place_overlay.jsx");
    fixture::write_file(planted, "planted();");
    // A script already lying in the job folder is not a fallback: with no script of the app's own,
    // or a path that does not exist, there is no placement.
    EXPECT_EQ(handback::placement_script(job, std::nullopt), std::nullopt);
    EXPECT_EQ(handback::placement_script(job, tmp / "no-such.jsx"), std::nullopt);
    const fs::path own = tmp / "own.jsx";
    fixture::write_file(own, "place();");
    // Removed first because create_symlink fails when the name is already taken.
    fs::remove(planted);
    fs::create_symlink(tmp / "elsewhere.jsx", planted);  // a link planted in the job folder
    EXPECT_EQ(handback::placement_script(job, own), planted);
    EXPECT_FALSE(fs::is_symlink(planted));
    EXPECT_EQ(fixture::read_file(planted), "place();");
    // The link's target never existed, so a copy written through the link would have created it.
    // Its absence shows that the link itself was replaced by a regular file.
    EXPECT_FALSE(fs::exists(tmp / "elsewhere.jsx"));
}

TEST_F(Loop, SaveDialogFilters) {
    const auto names = [](const std::vector<handback::Filter>& f) {
        std::string s;
        for (const auto& x : f) s += x.name + " ";
        return s;
    };
    // The source's format comes first and the others follow in the order JPEG, TIFF, PNG. An empty
    // format leaves that order as it is.
    EXPECT_EQ(names(handback::save_filters("PNG")), "PNG JPEG TIFF ");
    EXPECT_EQ(names(handback::save_filters("tif")), "TIFF JPEG PNG ");
    EXPECT_EQ(names(handback::save_filters("jpeg")), "JPEG TIFF PNG ");
    EXPECT_EQ(names(handback::save_filters("")), "JPEG TIFF PNG ");
    // The extension added is that of the first filter, so it follows the source's format. A name
    // that already has one keeps it, as x.tiff does below.
    EXPECT_EQ(handback::with_default_extension("/p/Loomstead-annotated", handback::save_filters("png")),
              fs::path("/p/Loomstead-annotated.png"));
    EXPECT_EQ(handback::with_default_extension("/p/x.tiff", handback::save_filters("png")), fs::path("/p/x.tiff"));
    EXPECT_EQ(handback::with_default_extension("/p/x", handback::save_filters("jpg")), fs::path("/p/x.jpg"));
    for (const char* ok : {"/p/a.jpg", "/p/a.JPEG", "/p/a.tif", "/p/a.Tiff", "/p/a.png"})
        EXPECT_FALSE(handback::unsavable_reason(ok)) << ok;
    EXPECT_EQ(handback::unsavable_reason("/p/a.webp"),
              "Not saved: Save as writes JPEG, TIFF or PNG, and a.webp names none of them. Choose a name ending in "
              ".jpg, .tif or .png.");
    // Only the last extension counts, so the .jpg in the middle does not help.
    EXPECT_TRUE(handback::unsavable_reason("/p/a.jpg.gif"));
}

TEST_F(Loop, AnnotateClearsAndFinishes) {
    const auto& names = annotate::outputs_to_clear();
    for (const char* stale : {"camera-meta.json", "field-constellations.json", "preview.jpg", "preview.json",
                              "exif-scale.json", "apply.json", "field-twomass.json"})
        EXPECT_NE(std::find(names.begin(), names.end(), stale), names.end()) << stale;
    // index-path.txt has to survive the clearing that precedes a run.
    EXPECT_EQ(std::find(names.begin(), names.end(), "index-path.txt"), names.end());

    auto queue = std::make_shared<EventQueue<Ev>>();
    const SolveEvents e = annotate::events_to(queue);
    e.cache_key(std::string("abc"));
    // An absent key is still posted as an event of its own, which is why four calls give four
    // events.
    e.cache_key(std::nullopt);
    e.status("Solving…");
    e.solved(3);
    auto got = queue->take_all();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(std::get<ev::CacheKey>(got[0]).key, "abc");
    EXPECT_EQ(std::get<ev::CacheKey>(got[1]).key, std::nullopt);
    EXPECT_EQ(std::get<ev::Solved>(got[3]).code, 3);

    // The view is worked out from the files in the job folder, so the steps below move it from
    // NotSolved to OverlayOnly to Report by adding files.
    auto v = annotate::finish_view(job);
    EXPECT_EQ(v.kind, annotate::FinishView::Kind::NotSolved);
    EXPECT_FALSE(v.apply || v.save);
    EXPECT_EQ(v.splash, v.status);
    // The build's index is a Tycho-2 one, in a folder named "ucac4-min".
    EXPECT_TRUE(v.status.starts_with("Tycho-2 did not lock this picture. A sparse field may need a deeper catalog."))
        << v.status;
    // The solver's reason, when its run left one; a solve whose page could
    // not be written says so.
    fixture::write_file(job.file(tasks::kSolveFailureFile), "too few usable stars (0; need >= 8)");
    EXPECT_EQ(annotate::finish_view(job).status, "This picture could not be solved: too few usable stars (0; need >= 8)");
    // The failure reason must go before the next case, which expects the status to come from the
    // log.
    fs::remove(job.file(tasks::kSolveFailureFile));
    fixture::write_file(job.file("sorvenna.json"), R"({"status":"solved"})");
    // Only the line with the write error reaches the status; the exit line before it is left out.
    fixture::write_file(job.file("sorvenna-log.txt"),
                        "sorvenna exit 0, index /i\nsorvenna: cannot write /job/preview.html: Is a directory\n");
    EXPECT_EQ(annotate::finish_view(job).status,
              "Solved, but the report page could not be written: sorvenna: cannot write /job/preview.html: Is a "
              "directory");
    // The log still holds the write error, but an overlay on disk outranks it.
    fixture::write_file(job.file("overlay.png"), "png");
    v = annotate::finish_view(job);
    EXPECT_EQ(v.kind, annotate::FinishView::Kind::OverlayOnly);
    EXPECT_EQ(v.status, "Solved.");
    fixture::write_file(job.file("preview.html"), "<html>");
    v = annotate::finish_view(job);
    EXPECT_EQ(v.kind, annotate::FinishView::Kind::Report);
    EXPECT_TRUE(v.apply && v.save);
    EXPECT_TRUE(v.status.starts_with("Solved. Labels: type a name and click."));
    EXPECT_EQ(annotate::reused_status(job),
              "Solved. Same picture as before: reopened with your labels, no new plate solve.");
}

TEST_F(Loop, OpenedDocumentsStartTheLightroomWindow) {
    EXPECT_EQ(loop::file_url_path("file:///tmp/a%20b.tif"), fs::path("/tmp/a b.tif"));
    // An empty host and localhost both mean this machine; a file URL naming another host gives no
    // path.
    EXPECT_EQ(loop::file_url_path("file://localhost/x.png"), fs::path("/x.png"));
    EXPECT_EQ(loop::file_url_path("file://server/x.png"), std::nullopt);
    EXPECT_EQ(loop::file_url_path("https://example.org/x.png"), std::nullopt);

    const fs::path record = tmp / "args.txt";
    // The stand-in app records its arguments whole (written, then renamed), so the record is read once it exists.
    fixture::write_script(tmp / "app.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record.string() + ".part && mv " +
                                              record.string() + ".part " + record.string() + "\n");
    // The web address is skipped and the first file URL is taken, so second.tif must not show up
    // in the record.
    const std::vector<std::string> urls = {"https://x/y", "file:///photos/M42.tif", "file:///second.tif"};
    EXPECT_FALSE(loop::open_documents(urls, true, false, tmp / "app.sh"));   // a host request is served
    EXPECT_FALSE(loop::open_documents(urls, false, true, tmp / "app.sh"));   // setup is needed
    EXPECT_FALSE(loop::open_documents({"https://x/y"}, false, false, tmp / "app.sh"));
    EXPECT_FALSE(loop::open_documents(urls, false, false, tmp / "missing"));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(loop::open_documents(urls, false, false, tmp / "app.sh"));
    // The script runs as a separate process and may finish after the call returns, so this waits
    // up to 3000 * 10 ms = 30 s for its record.
    for (int i = 0; i < 3000 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fixture::read_file(record), "--lightroom\n/photos/M42.tif\n");
}
