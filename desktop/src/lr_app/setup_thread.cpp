/*
 * Carries out setup steps 2 and 3: the star catalogues, then the plug-in. Each step goes from
 * active to done through the sink, and a failure ends the work at its step, so done() is reached
 * only when both have succeeded. The actions come in through Services and the texts of the
 * catalogue half through the wording object.
 */
#include "lr_app/setup_thread.hpp"

#include <fmt/format.h>

#include "paths.hpp"

namespace brevant::lr_app {

setup::CatalogWording lightroom_catalog_wording() {
    setup::CatalogWording w;
    w.copy_start = "Copying local star catalogues\u2026";
    w.copy_start_fraction = 0.05;
    // Both figures are printed as they come, without conversion: 1.5 and 12 give "1.5 of 12.0 GB".
    w.copy = [](double done, double total) { return fmt::format("Copying catalogues  {:.1f} of {:.1f} GB", done, total); };
    w.download = [](const setup::Part& part, double done, double total) {
        return fmt::format("Downloading {} ({:.1f} of {:.1f} GB)\u2026", part.name, done, total);
    };
    w.download_cap = 0.99;
    w.copy_error_prefix = "Could not copy catalogues: ";
    w.incomplete_copy = "The catalogues folder is incomplete.";
    // A shipped manifest that lists nothing is no missing manifest.
    w.no_manifest = paths::resource("catalogs.json") ? "This build has no catalogue download list."
                                                     : "Catalogue manifest (catalogs.json) not found.";
    w.incomplete_download = "Star catalogues incomplete after install.";
    w.copied = "Star catalogues copied.";
    w.installed = "Star catalogues installed.";
    return w;
}

void run_setup_thread(const Job& job, const std::optional<std::filesystem::path>& hint, const setup::Services& sv,
                      const SetupSink& sink) {
    sink.step(2, "active", std::string("Checking star catalogues\u2026"));
    // This text stands when needs_catalogs says no; an install replaces it with its own closing
    // message.
    std::string message = "Star catalogues already installed (shared).";
    if (sv.needs_catalogs(job)) {
        auto got = setup::install_catalogs(sv, lightroom_catalog_wording(), std::nullopt, hint,
                                           [&](double f, std::string text) { sink.progress(f, text); });
        if (!got) {
            sink.failed(2, got.error());
            return;
        }
        message = *got;
    }
    sink.step(2, "done", message);
    sink.step(3, "active", std::string("Installing Lightroom Classic plugin & preset\u2026"));
    auto plugin = sv.install_lightroom_plugin();
    if (!plugin) {
        // Nothing undoes step 2 here: catalogues it installed stay.
        sink.failed(3, plugin.error());
        return;
    }
    sink.step(3, "done", *plugin);
    sink.done();
}

}  // namespace brevant::lr_app
