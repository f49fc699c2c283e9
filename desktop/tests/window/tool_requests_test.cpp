// A Round Stars request behind the real window: the splash page's gauge and
// checklist follow the run's progress until the hand-back.
#include <gtest/gtest.h>

#include <regex>

#include "fixtures.hpp"
#include "harness.hpp"
#include "main/app.hpp"
#include "main/window/window_mode.hpp"

namespace brevant {
namespace {

namespace fs = std::filesystem;
using testwin::Json;

// Answers at once as if cancelled, so no real dialog can open and hold up the run.
class NoDialogs final : public platform::Dialogs {
public:
    std::optional<fs::path> select_folder(const std::string&) override { return std::nullopt; }
    std::optional<fs::path> open_picture(const std::string&, const std::vector<std::string>&) override {
        return std::nullopt;
    }
    std::optional<fs::path> save_file(const std::string&, const std::string&,
                                      const std::vector<platform::FileFilter>&) override {
        return std::nullopt;
    }
};

TEST(ToolRequestInWindow, RoundStarsGaugeFollowsTheRun) {
    fixture::HomeAndJob env;
    fs::create_directories(env.job_dir);
    fixture::write_test_tiff(env.job_dir / "input.tif", 240, 180, 16, 5);
    fixture::write_file(env.job_dir / "star-request.json", R"({"mode":"round","strength":1,"quality":"low"})");
    testwin::Harness h(env.job_dir);
    NoDialogs dialogs;
    window::WindowShell shell(h.window(), dialogs, window::WindowShell::Geometry{{1200, 800}, {960, 640}, {}, false});
    Proxy proxy = std::make_shared<EventQueue<Ev>>();
    App app(proxy, Job::open(env.job_dir), paths::Release{"1.0", "0001"}, shell, App::Flags{.host_request = true});
    app.start_stars();
    // Matches the JSON text of the gauge's label, opening quote included: "42% — … gives 42. While
    // the page has no such element the script answers null, which does not match.
    const std::regex percent(R"(^"(\d+)% — )");
    // Below zero, so that a first reading of 0% is also taken and its message kept.
    int best = -1;
    std::string message;
    bool quit = false;
    ASSERT_TRUE(platform::iterate_until(
        [&] {
            for (auto& e : proxy->take_all()) {
                if (std::holds_alternative<ev::Quit>(e)) quit = true;
                else app.handle(std::move(e));
            }
            // The answer file alone does not end the wait; the Quit event must have come too. From
            // here on the page is no longer asked, and quit keeps its value if the event came in
            // an earlier round.
            if (fs::exists(env.job_dir / "apply.json")) return quit;
            const std::string bt = h.eval("document.getElementById('bt') && document.getElementById('bt').textContent");
            std::smatch m;
            // Only a higher percentage is taken, so message belongs to the highest one seen. m
            // points into bt, which is why the text is held in a variable.
            if (std::regex_search(bt, m, percent) && std::stoi(m[1]) > best) {
                best = std::stoi(m[1]);
                message = h.eval("document.getElementById('sm').textContent");
            }
            return false;
        },
        120000));
    EXPECT_GT(best, 0) << "the gauge never moved";
    // An empty message would pass as well; the check on best above rules that out, since the two
    // are set together.
    EXPECT_NE(message, "\"Analyzing image geometry…\"");
    // The checklist follows the run's steps, each ticked off once the next began.
    const auto progress = Json::parse(fixture::read_file(env.job_dir / "progress.json"), nullptr, false);
    ASSERT_TRUE(progress.is_object());
    std::vector<std::string> keys;
    for (const auto& item : progress["checklist"]) {
        // A missing key becomes an empty string and a missing "done" counts as false, so an
        // incomplete item fails the checks instead of throwing.
        keys.push_back(item.value("key", ""));
        EXPECT_TRUE(item.value("done", false)) << item.dump();
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"init", "read", "background", "stars", "fill", "round", "save"}));
}

}  // namespace
}  // namespace brevant
