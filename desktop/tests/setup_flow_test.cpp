// The setup runs without a window: the settled host choices and tags, the
// catalogue install's reports in both wordings, and the host step's order.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "fixtures.hpp"
#include "lr_app/setup_thread.hpp"
#include "main/setup_flow.hpp"

using namespace brevant;
namespace fs = std::filesystem;
using setup::Hosts;

namespace {

// Decimal gigabytes, so two such parts show as "4.0 GB" in the reports.
constexpr std::uint64_t kTwoGb = 2'000'000'000;

// Services over a temporary catalogue folder; the download of a part reports
// its bytes in four steps and then lays out the pack.
struct Scripted {
    fixture::TempDir tmp;
    fs::path folder = tmp / "catalogs";
    std::vector<setup::Part> parts = {{"a", "https://example.invalid/a", kTwoGb, "aa"},
                                      {"b", "https://example.invalid/b", kTwoGb, "bb"}};
    std::optional<std::string> copy_error;

    // Starts from the system's services and replaces those the tests steer; a service not set here
    // remains the real one. The lambdas hold this, so the Scripted object has to outlive the
    // services it hands out.
    setup::Services services() {
        setup::Services s = setup::system_services();
        s.needs_catalogs = [](const Job&) { return true; };
        s.catalog_folder = [this] { return folder; };
        // No pack is found on the machine, so an install downloads unless the test passes a pack
        // itself.
        s.find_pack = [](const std::optional<fs::path>&) { return std::nullopt; };
        s.manifest = [this] { return parts; };
        s.part_installed = [](const fs::path& f, const setup::Part& p) { return setup::part_installed(f, p); };
        s.install_part = [](const fs::path& f, const setup::Part& p, const catalogs::ProgressFn& progress)
            -> std::expected<void, std::string> {
            // Four reports of 500,000,000 bytes, counted within the part and not over the whole
            // download.
            for (int q = 1; q <= 4; ++q) progress(p.bytes / 4 * q);
            // part_installed asks for the marker and the part's folder, so both are laid down.
            fixture::write_file(setup::marker(f, p), p.sha256);
            fs::create_directories(f / p.name);
            fixture::write_file(f / "annotation" / "NamedStars.csv", "name\n");
            fs::create_directories(f / "ucac4-min");
            return {};
        };
        s.copy_tree = [this](const fs::path&, const fs::path& to, const catalogs::ProgressFn& progress)
            -> std::expected<void, std::string> {
            // Twelve steps of 100 bytes take at least 1.2 seconds, long enough for the pacing to
            // let several reports through. A set copy_error ends the copy after the sixth report,
            // halfway.
            for (int i = 1; i <= 12; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                progress(std::uint64_t(i) * 100);
                if (copy_error && i == 6) return std::unexpected(*copy_error);
            }
            fixture::write_file(to / "annotation" / "NamedStars.csv", "name\n");
            fs::create_directories(to / "ucac4-min");
            return {};
        };
        s.install_lightroom_plugin = [] { return std::expected<std::string, std::string>("Plug-in installed."); };
        return s;
    }
};

}  // namespace

// A choice already made is taken as it is, whatever the other two sets say. Without one, a host is
// ticked if it appears in either of them: {0, 1, 0} and {0, 0, 1} give {0, 1, 1}.
TEST(SetupPage, SettledChoicesAndTags) {
    const Hosts none{};
    EXPECT_EQ(setup_flow::settle(Hosts{false, true, false}, {true, true, true}, none), (Hosts{false, true, false}));
    EXPECT_EQ(setup_flow::settle(std::nullopt, {true, false, true}, none), (Hosts{true, false, true}));
    EXPECT_EQ(setup_flow::settle(std::nullopt, none, none), (Hosts{false, false, false}));
    EXPECT_EQ(setup_flow::settle(std::nullopt, {false, true, false}, {false, false, true}), (Hosts{false, true, true}));
    EXPECT_EQ(setup_flow::host_tag(true, true), " (detected \u00b7 installed)");
    EXPECT_EQ(setup_flow::host_tag(true, false), " (detected)");
    EXPECT_EQ(setup_flow::host_tag(false, true), " (installed \u00b7 app not detected)");
    EXPECT_EQ(setup_flow::host_tag(false, false), " (not detected)");
    EXPECT_EQ(setup_flow::hints({true, false, true}),
              "Photoshop: Plugins \u2192 Loomstead Photoshop \u00b7 Affinity: Loomstead.afscripts in Affinity support "
              "folder");
}

TEST(SetupPage, ManifestAndPartMarkers) {
    const auto parts = setup::parse_manifest(Json::parse(
        R"({"parts":[{"name":"a","url":"u","bytes":5,"sha256":"x"},{"name":"b","url":"u","bytes":-1,"sha256":"y"},3]})"));
    // Part b has a negative size and the third entry is no object. Both are dropped without losing
    // part a.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].bytes, 5u);
    EXPECT_TRUE(setup::parse_manifest(Json()).empty());
    fixture::TempDir t;
    EXPECT_FALSE(setup::part_installed(t.path(), parts[0]));
    // The line end after the checksum does not count in the comparison.
    fixture::write_file(setup::marker(t.path(), parts[0]), "x\n");
    EXPECT_FALSE(setup::part_installed(t.path(), parts[0]));  // the marker alone is not the part
    fs::create_directories(t / "a");
    EXPECT_TRUE(setup::part_installed(t.path(), parts[0]));
    // The name .. is not accepted as an installed part, although a folder of that name can be
    // reached.
    EXPECT_FALSE(setup::part_installed(t.path(), {"..", "u", 1, "x"}));
    // "u" is no address that can be fetched, so the real installer has to return an error.
    EXPECT_FALSE(setup::install_part(t.path(), parts[0], {}));
}

TEST(CatalogInstall, DownloadReportsInBothWordings) {
    fixture::HomeAndJob env;
    {
        Scripted s;
        std::vector<std::pair<double, std::string>> got;
        auto r = setup::install_catalogs(s.services(), setup_flow::catalog_wording(), std::nullopt, std::nullopt,
                                         [&](double f, std::string t) { got.emplace_back(f, t); });
        ASSERT_TRUE(r) << r.error();
        // The 0.4 s pacing drops the fast reports; the part reports are not paced.
        EXPECT_EQ(got.back(), (std::pair<double, std::string>{1.0, "Installing star catalogues  4.0 of 4.0 GB"}));
        // The chosen folder is recorded in the support folder as well.
        EXPECT_EQ(fixture::read_file(env.tmp / "home/.local/share/Ondrelle/catalog-root.txt"), s.folder.string());
    }
    {
        // A new Scripted has a new folder without markers; with the old one the parts would count
        // as installed already.
        Scripted s;
        auto w = setup_flow::catalog_wording();
        // Without the pacing the steps in between get through. After part a and two steps of part
        // b, 2.0 + 1.0 of 4.0 GB are done, which is 0.75.
        w.throttle = std::chrono::milliseconds(0);
        std::vector<std::pair<double, std::string>> got;
        ASSERT_TRUE(setup::install_catalogs(s.services(), w, std::nullopt, std::nullopt,
                                            [&](double f, std::string t) { got.emplace_back(f, t); }));
        EXPECT_NE(std::find(got.begin(), got.end(),
                            std::pair<double, std::string>{0.75, "Downloading star catalogues  3.0 of 4.0 GB"}),
                  got.end());
    }
    {
        Scripted s;
        std::vector<std::pair<double, std::string>> got;
        // This wording names the part and lets the fast reports through as it stands. Its last
        // report stops at 0.99 and not at 1.
        ASSERT_TRUE(setup::install_catalogs(s.services(), lr_app::lightroom_catalog_wording(), std::nullopt,
                                            std::nullopt, [&](double f, std::string t) { got.emplace_back(f, t); }));
        EXPECT_NE(std::find(got.begin(), got.end(),
                            std::pair<double, std::string>{0.75, "Downloading b (3.0 of 4.0 GB)\u2026"}),
                  got.end());
        EXPECT_EQ(got.back(), (std::pair<double, std::string>{0.99, "Downloading b (4.0 of 4.0 GB)\u2026"}));
    }
}

TEST(CatalogInstall, CopyPacingAndFailure) {
    fixture::HomeAndJob env;
    Scripted s;
    const fs::path pack = env.tmp / "pack";
    // The pack holds 1200 bytes, the same total that the scripted copy reports in its twelve
    // steps.
    fixture::write_file(pack / "f", std::string(1200, 'x'));
    std::vector<std::chrono::steady_clock::time_point> at;
    std::vector<std::string> texts;
    const auto start = std::chrono::steady_clock::now();
    auto r = setup::install_catalogs(s.services(), setup_flow::catalog_wording(), pack, std::nullopt,
                                     [&](double f, std::string t) {
                                         EXPECT_LE(f, 1.0);
                                         at.push_back(std::chrono::steady_clock::now());
                                         texts.push_back(t);
                                     });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Star catalogues");
    ASSERT_GE(at.size(), 2u);
    // The first report waits for the full interval too, counted from the start of the install.
    // With a copy of 1.2 seconds that leaves room for at least two reports.
    EXPECT_GE(at[0] - start, std::chrono::milliseconds(400));
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(400));
    // 1200 bytes round to 0.0 GB, so both numbers show as zero.
    EXPECT_TRUE(texts[0].starts_with("Copying star catalogues  0.0 of 0.0 GB")) << texts[0];

    Scripted failing;
    failing.copy_error = "No space left on device";
    auto e = setup::install_catalogs(failing.services(), lr_app::lightroom_catalog_wording(), pack, std::nullopt,
                                     [](double, std::string) {});
    ASSERT_FALSE(e);
    // The cause comes from the copy, and the wording puts its own text before it.
    EXPECT_EQ(e.error(), "Could not copy catalogues: No space left on device");
}

TEST(SetupRun, HostStepsInOrder) {
    fixture::HomeAndJob env;
    fs::create_directories(env.job_dir);
    Scripted s;
    auto services = s.services();
    // No catalogues are needed, so step 2 is reported as skipped and the run goes straight to the
    // hosts.
    services.needs_catalogs = [](const Job&) { return false; };
    setup_flow::HostInstallers hi;
    hi.dev_build = [] { return false; };
    hi.resource = [&](const std::string& name) -> std::optional<fs::path> { return env.tmp / name; };
    hi.install_panel = [](const fs::path& p, const paths::Release&) -> std::expected<bool, std::string> {
        // The package name is built from the version and the build number in RunInputs, 1.4.2 and
        // 0064.
        EXPECT_EQ(p.filename(), "Loomstead-Photoshop-1.4.2-b0064.ccx");
        return true;
    };
    hi.install_affinity = [](const fs::path&, const fs::path&) -> std::expected<void, std::string> {
        // This error is meant to reach the end of the run as a note and in the log, without
        // failing the setup.
        return std::unexpected("no agent");
    };
    auto queue = std::make_shared<EventQueue<Ev>>();
    const setup_flow::RunInputs in{{"1.4.2", "0064"}, std::nullopt, std::nullopt, {true, false, true},
                                   Job::open(env.job_dir)};
    // run works on this thread and returns when it is finished, so the queue can be emptied in one
    // go afterwards.
    setup_flow::run(in, services, hi, queue);
    std::vector<std::string> seen;
    // Turns the events into one list of lines, which lets a single comparison check their order,
    // state and text. A SetupFailed would appear in it as an extra line.
    for (auto& e : queue->take_all()) {
        if (auto* st = std::get_if<ev::SetupStep>(&e))
            seen.push_back(fmt::format("{} {} {}", st->step, st->state, st->message.value_or("-")));
        if (auto* d = std::get_if<ev::SetupDone>(&e))
            seen.push_back("done " + d->note.value_or("-") + " " + d->affinity_error.value_or("-"));
        if (auto* f = std::get_if<ev::SetupFailed>(&e)) seen.push_back("failed " + f->message);
    }
    // Step 3 ends as done and names Photoshop alone, because Affinity failed. That error travels
    // in SetupDone beside an empty note. The host that was not chosen leaves no line.
    EXPECT_EQ(seen, (std::vector<std::string>{"2 skip -", "3 active Installing Photoshop panel\u2026",
                                              "3 active Installing Affinity plugin\u2026", "3 done Installed: Photoshop",
                                              "done - no agent"}));
    EXPECT_NE(fixture::read_file(env.tmp / "home/.local/share/Ondrelle/setup-log.txt")
                  .find("Affinity agent not installed: no agent"),
              std::string::npos);
}
