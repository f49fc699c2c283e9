// The setup run's thread body: the catalogues, then the chosen hosts'
// plug-ins, each step reported through the run's events.
#include <fmt/format.h>

#include "setup.hpp"

namespace brevant::setup {

namespace fs = std::filesystem;

// The texts and limits install_catalogs works with for this run. Amounts arrive already in GB and
// are shown with one decimal, as in "3.0 of 12.0 GB".
CatalogWording setup_catalog_wording() {
    CatalogWording w;
    w.copy = [](double done, double total) {
        return fmt::format("Copying star catalogues  {:.1f} of {:.1f} GB", done, total);
    };
    w.download = [](const Part&, double done, double total) {
        return fmt::format("Downloading star catalogues  {:.1f} of {:.1f} GB", done, total);
    };
    w.part_done = [](double done, double total) {
        return fmt::format("Installing star catalogues  {:.1f} of {:.1f} GB", done, total);
    };
    // Upper limit of the fraction while a part downloads; 1.0 lets the bar run to its end.
    w.download_cap = 1.0;
    // Holds back the copy and download reports only; the report after each finished part goes out
    // regardless.
    w.throttle = std::chrono::milliseconds(400);
    w.incomplete_copy = "the catalogues are incomplete";
    w.no_manifest = "this build has no catalogue download list";
    w.incomplete_download = "the catalogues are incomplete";
    w.copied = "Star catalogues";
    w.installed = "Star catalogues";
    return w;
}

// Step 2 is the catalogues and step 3 the host plug-ins. Every path ends in exactly one call of
// ev.failed or ev.done, and nothing is reported after it. An error from the catalogues, Photoshop
// or Lightroom ends the run at once, so the hosts after it are not tried.
void run_setup(const RunInputs& in, const Services& sv, const HostInstallers& hi, const SetupEvents& ev) {
    const auto step = [&](std::uint8_t n, std::string state, std::optional<std::string> text = std::nullopt) {
        ev.step(n, std::move(state), std::move(text));
    };
    const auto failed = [&](std::uint8_t n, std::string text) { ev.failed(n, std::move(text)); };
    const bool dev = hi.dev_build();
    // A development build skips this, so running one does not remove installed applications.
    if (!dev) (void)retire_old_install();
    if (!sv.needs_catalogs(in.job)) {
        step(2, "skip");
    } else {
        step(2, "active");
        auto got = install_catalogs(sv, setup_catalog_wording(), in.chosen, in.hint, [&](double f, std::string text) {
            ev.progress(f, std::move(text));
        });
        if (!got) return failed(2, got.error());
        step(2, "done", *got);
    }
    // Placed before the development exit, so it happens for both kinds of build.
    ensure_affinity_job_dir();
    if (dev) {
        step(3, "skip", "Dev build: host plugins skipped");
        ev.done(std::nullopt, std::nullopt);
        return;
    }
    // Names for the closing text. A plug-in that was already current is listed as well, though
    // nothing was installed for it.
    std::vector<std::string> ready;
    std::optional<std::string> note, affinity_error;
    if (in.hosts.photoshop) {
        if (hi.panel_current(in.release)) {
            ready.push_back("Photoshop");
        } else {
            step(3, "active", "Installing Photoshop panel\u2026");
            const auto panel = hi.resource(
                fmt::format("Loomstead-Photoshop-{}-b{}.ccx", in.release.version, in.release.build));
            if (!panel) return failed(3, "the Photoshop panel file is missing from Loomstead");
            // Three outcomes: an error ends the run, true means registered, and false means the
            // user must finish in the Adobe window. The last still counts as ready, with a note
            // handed to ev.done.
            auto done = hi.install_panel(*panel, in.release);
            if (!done) return failed(3, done.error());
            if (*done) {
                ready.push_back("Photoshop");
            } else {
                ready.push_back("Photoshop (needs Adobe approval)");
                note = "Photoshop plugin could not be registered automatically \u2014 finish installing it in the Adobe "
                       "window (or check setup-log.txt), then restart Photoshop.";
            }
        }
    }
    if (in.hosts.lightroom) {
        if (hi.lr_plugin_current(in.release.build)) {
            ready.push_back("Lightroom Classic");
        } else {
            step(3, "active", "Installing Lightroom Classic plugin\u2026");
            auto done = sv.install_lightroom_plugin();
            if (!done) return failed(3, done.error());
            ready.push_back("Lightroom Classic");
        }
    }
    if (in.hosts.affinity) {
        step(3, "active", "Installing Affinity plugin\u2026");
        const fs::path exe = platform::executable_path();
        // An unknown executable path is turned into the same error type as a failed install, so
        // the branch below handles both.
        auto done = !exe.empty() ? hi.install_affinity(paths::resources_dir(), exe)
                        : std::expected<void, std::string>(std::unexpected("the app's own path is unknown"));
        if (done) {
            ready.push_back("Affinity");
        } else {
            log_setup("Affinity agent not installed: " + done.error());
            // The Affinity error is fatal only when Affinity was the sole choice. Otherwise the
            // other chosen hosts have already succeeded, since their failures return earlier, and
            // the error travels beside the success in ev.done.
            if (!in.hosts.photoshop && !in.hosts.lightroom) return failed(3, done.error());
            affinity_error = done.error();
        }
    }
    // With Photoshop and Affinity ready the text is "Installed: Photoshop, Affinity"; with no host
    // chosen the list is empty and the plain label is used.
    step(3, "done", ready.empty() ? std::string("Host plugins") : "Installed: " + fmt::format("{}", fmt::join(ready, ", ")));
    ev.done(note, affinity_error);
}

}  // namespace brevant::setup
