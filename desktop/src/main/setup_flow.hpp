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

// The run's inputs and installers (the run itself lives in the setup module).
using RunInputs = setup::RunInputs;
using HostInstallers = setup::HostInstallers;
// The setup run's thread body, its events posted to the loop.
void run(const RunInputs& in, const setup::Services& services, const HostInstallers& hosts, const Proxy& proxy);

}  // namespace brevant::setup_flow
