/*
 * Solves sample pictures into reports once per run and drives a real window for the tests. A
 * report is built in its own temporary folder by two child processes, the second working on the
 * first one's output, and a failure is kept as text for the test to assert on. The window's
 * callbacks only append to vectors or count; the waiting methods run the event loop until those
 * records change or the time is up. Tests read the same vectors directly.
 */
#include "harness.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "page.hpp"
#include "platform.hpp"

namespace brevant::testwin {

const Report& Report::get(const std::string& sample) {
    static std::map<std::string, std::unique_ptr<Report>> reports;
    // A failed report stays in the map too, so later tests get the same error at once instead of a
    // second solve.
    auto& r = reports[sample];
    if (!r) r = std::make_unique<Report>(sample);
    return *r;
}

Report::Report(const std::string& sample) {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/brevant-report-XXXXXX";
    if (!mkdtemp(pattern)) {
        error = "no temporary folder";
        return;
    }
    // Set only once the folder exists; the destructor takes an empty path to mean there is nothing
    // to remove.
    tmp_ = pattern;
    job = tmp_ / "job";
    std::filesystem::create_directories(job);
    auto py = platform::run_child({BREVANT_TEST_PYTHON,
                                   {"-c",
                                    "import sys; from PIL import Image; "
                                    "Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2])",
                                    std::string(BREVANT_TEST_DATA) + "/samples/" + sample + ".png", (job / "input.tif").string()},
                                   {}});
    if (!py || py->status != 0) {
        error = "the sample " + sample + " could not be converted";
        return;
    }
    auto solve = platform::run_child(
        {BREVANT_TEST_TOOL, {"solve", "--job", job.string()}, {{"HOME", (tmp_ / "home").string()}}});
    // An exit status of 0 is not enough: without preview.html there is no report to load.
    if (!solve || solve->status != 0 || !std::filesystem::exists(job / "preview.html"))
        error = sample + ": brevant-tool solve failed: " + (solve ? solve->out : solve.error());
}

Report::~Report() {
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ec);
}

Harness::Harness(std::filesystem::path job_dir, double width, double height) : job_dir_(std::move(job_dir)) {
    platform::WindowSpec spec;
    spec.title = "brevant test";
    spec.width = width;
    spec.height = height;
    spec.min_width = 320;
    spec.min_height = 200;
    // The bar says when it is ready for scripts.
    spec.bar_html = "<!DOCTYPE html><html><body>bar<script>window.ipc.postMessage('ready')</script></body></html>";
    spec.page_html = "<!DOCTYPE html><html><body>page</body></html>";
    // The error watch goes first, so that it also records errors of the bridge script.
    spec.page_start_script = std::string(kErrorWatch) + "\n" + page::bridge_script();
    spec.sky = [dir = job_dir_](const std::string& url) {
        auto a = page::sky_response(dir, url);
        return platform::SchemeAnswer{a.status, std::move(a.headers), std::move(a.body)};
    };
    platform::WindowEvents events;
    // These callbacks hold `this`, so the harness must stay at its address while the window lives.
    events.bar_message = [this](std::string m) { bar_messages.push_back(std::move(m)); };
    events.page_message = [this](std::string m) { page_messages.push_back(std::move(m)); };
    events.page_loaded = [this](std::string url) { loads.push_back(std::move(url)); };
    events.resized = [this](double, double, double) { ++resizes; };
    window_ = platform::open_window(spec, std::move(events));
    // The first contents of both views.
    platform::iterate_until([&] { return loads.size() >= 1 && !bar_messages.empty(); }, 20000);
    // Drops the 'ready' message, while the first page load stays in `loads`; callers must count
    // from its current size.
    bar_messages.clear();
}

bool Harness::load(const std::string& url, int timeout_ms) {
    // Counted before the request, so loading the address already shown still waits for a fresh
    // load.
    const std::size_t before = loads.size();
    window_->load_page_url(url);
    return platform::iterate_until([&] { return loads.size() > before && loads.back() == url; }, timeout_ms);
}

std::string Harness::eval(const std::string& script, int timeout_ms) {
    std::optional<std::string> result;
    window_->eval_page_with_result(script, [&](std::string r) { result = std::move(r); });
    if (!platform::iterate_until([&] { return result.has_value(); }, timeout_ms)) {
        ADD_FAILURE() << "no answer from: " << script.substr(0, 200);
        return "";
    }
    return *result;
}

Json Harness::eval_json(const std::string& script) {
    const std::string text = eval(script);
    if (text.empty()) return Json();
    // Parsing without exceptions gives a discarded value for bad text, which is returned after the
    // failure is noted.
    auto j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) ADD_FAILURE() << "not JSON: " << text.substr(0, 200);
    return j;
}

std::optional<Json> Harness::page_message(const std::function<bool(const Json&)>& match, int timeout_ms) {
    // Starts at the oldest message, so one that came before the call matches too; messages are not
    // removed, and a repeated call finds the same one again.
    std::size_t seen = 0;
    std::optional<Json> found;
    platform::iterate_until(
        [&] {
            for (; seen < page_messages.size(); ++seen) {
                auto j = Json::parse(page_messages[seen], nullptr, false);
                if (!j.is_discarded() && match(j)) {
                    found = std::move(j);
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return found;
}

std::optional<std::string> Harness::bar_message(int timeout_ms) {
    // Unlike page_message, only messages after this point count: with two already there, it waits
    // for a third.
    const std::size_t before = bar_messages.size();
    if (!platform::iterate_until([&] { return bar_messages.size() > before; }, timeout_ms)) return std::nullopt;
    return bar_messages.back();
}

bool Harness::wait_resized(int timeout_ms) {
    const int before = resizes;
    return platform::iterate_until([&] { return resizes > before; }, timeout_ms);
}

}  // namespace brevant::testwin

// The toolkit starts once, before every test; without a display the tests
// cannot run at all.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (auto ok = brevant::platform::init_toolkit(); !ok) {
        std::fprintf(stderr, "brevant_window_tests: %s\n", ok.error().c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
