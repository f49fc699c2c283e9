#pragma once
// The setup page: the host choices and their tags, the page itself, the
// wording of its catalogue step, and the run's thread that installs the
// catalogues and the host plug-ins, reporting each step as an event.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "job.hpp"
#include "main/loop.hpp"
#include "paths.hpp"
#include "setup.hpp"

namespace brevant::setup_flow {

// The choices a page and a run use: the saved ones, else a guess from the
// detected applications and the installed plug-ins.
setup::Hosts settle(const std::optional<setup::Hosts>& saved, const setup::Hosts& detected,
                    const setup::Hosts& installed);
// " (detected · installed)", " (detected)", " (installed · app not detected)"
// or " (not detected)".
std::string host_tag(bool detected, bool installed);
// The ready hints of the ticked hosts, joined with " · ".
std::string hints(const setup::Hosts& hosts);

// The setup page: release label (not yet escaped), the settled choices and
// tags, the total download size in GB and the mode's start script.
std::string page_html(const std::string& release_label, const setup::Hosts& chosen, const setup::Hosts& detected,
                      const setup::Hosts& installed, double total_gb, int mode);

// The setup page's catalogue wording: "Copying star catalogues  x of y GB"
// at most every 0.4 s, the download's text and "Installing star catalogues"
// after each part.
setup::CatalogWording catalog_wording();

struct RunInputs {
    paths::Release release;
    std::optional<std::filesystem::path> hint;    // --catalog-hint
    std::optional<std::filesystem::path> chosen;  // the folder the user chose
    setup::Hosts hosts;
    Job job;
};
// What a run calls besides the catalogue services.
struct HostInstallers {
    std::function<bool()> dev_build = [] { return setup::dev_build(); };
    std::function<bool(const paths::Release&)> panel_current = setup::panel_current;
    std::function<std::optional<std::filesystem::path>(const std::string&)> resource = paths::resource;
    std::function<std::expected<bool, std::string>(const std::filesystem::path&, const paths::Release&)>
        install_panel = setup::install_panel_from;
    std::function<bool(const std::string&)> lr_plugin_current = setup::lr_plugin_current;
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::filesystem::path&)>
        install_affinity = setup::install_affinity_from;
};
// The setup run's thread body.
void run(const RunInputs& in, const setup::Services& services, const HostInstallers& hosts, const Proxy& proxy);

}  // namespace brevant::setup_flow
