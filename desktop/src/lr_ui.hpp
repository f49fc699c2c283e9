#pragma once
// The pages of the Lightroom window: the panel (tools on the left), the
// canvas (the picture on the right) and the setup page, each assembled from
// a template compiled into the program and a start-up configuration.
//
// Configuration objects are written into the pages' script elements through
// `json_safe`, so no text of a picture, a file or a setting can close the
// element and run as page code.
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brevant::lr_ui {

using Json = nlohmann::ordered_json;

// The pages' base address: every page and job file is served under it.
inline constexpr const char* kBaseUrl = "sky://localhost/";

// The compact JSON of `value` with every "</" written "<\/".
std::string json_safe(const Json& value);

// Any JSON text re-serialised by `json_safe`; "null" when it does not parse.
// Text made elsewhere (a look-up's answer, saved label edits) goes through
// this before it becomes part of a script.
std::string json_safe_text(std::string_view text);

// The templates as compiled in.
std::string_view panel_template();
std::string_view canvas_template();
std::string_view setup_template();
std::string_view shared_css();

// The panel page: "__INIT_CFG__" replaced by json_safe(config) and
// "__ICON_URL__" by the icon's address.
std::string loomstead_panel_html(const Json& config);

// The canvas page for the photo: its configuration {photoName, dimsStr,
// colorSpace, hasPhoto, baseUrl} and the shared stylesheet.
std::string loomstead_canvas_html(const std::string& photo_name, const std::string& dims,
                                  const std::string& color_space, bool has_photo);

// The setup page. `screen` is "ask", "run" or "ready" (anything else acts as
// "ready"); `version` the long version text (escaped here); `catalog_gb` the
// catalogue size already formatted; `status` the setup status object.
std::string setup_html(const std::string& version, const std::string& catalog_gb, const std::string& screen,
                       const Json& status);

// The catalogue size shown on the setup page: bytes in gigabytes with one
// decimal, rounded half away from zero at the first decimal ("14.0" for
// 13,950,000,000 bytes).
std::string catalog_gigabytes(unsigned long long bytes);

}  // namespace brevant::lr_ui
