/*
 * Turns loop events into page scripts and settles what a run does, without touching a window. Text
 * bound for the page goes through page::js_string unless it is inserted as code or as a fixed
 * word. A run's request comes from its flags first and from the files in its job folder after
 * that. Only the resize debouncer keeps state between calls: resized() feeds it and due() has to
 * be polled.
 */
#include "main/loop.hpp"

#include <fmt/format.h>

#include "page.hpp"
#include "platform.hpp"

namespace brevant::loop {

std::string gauge_script(double percent, const std::string& text, const std::string& checklist) {
    // The && guard makes the call a no-op on a page that does not define setGauge.
    return fmt::format("window.setGauge&&setGauge({:.0f},{},{})", percent, page::js_string(text),
                       page::js_string(checklist));
}

std::string star_distance_script(const std::string& id, const std::string& result) {
    return fmt::format("window.__skyStarDistanceResult&&window.__skyStarDistanceResult({},{})", page::js_string(id),
                       result);
}

std::string setup_step_script(std::uint8_t step, const std::string& state, const std::optional<std::string>& message) {
    // The state lands between single quotes unescaped, so it must hold no quote or backslash.
    return fmt::format("setStep({},'{}',{})", unsigned(step), state, message ? page::js_string(*message) : "null");
}

std::string setup_progress_script(double fraction, const std::string& message) {
    return fmt::format("setBar({});setStep(2,'active',{})", fraction, page::js_string(message));
}

std::string saved_status(bool failed, const std::string& text) {
    return failed ? fmt::format("Save failed. {}", text) : fmt::format("Saved {}", text);
}

Request first_request(const Job& job, const RequestInputs& in) {
    // Setup outranks even a host request.
    if (in.setup_needed) return in.setup_arg || in.autotest_install ? Request::SetupInstall : Request::SetupOffer;
    if (!in.host_request) return Request::SetupStart;
    if (job.has("fits-request.json")) return Request::Fits;
    if (job.has("star-request.json")) return Request::Stars;
    if (job.has("align-request.json")) return Request::Align;
    return Request::Solve;
}

int setup_mode(Request r) {
    switch (r) {
    case Request::SetupInstall: return 1;
    case Request::SetupStart: return 2;
    default: return 0;
    }
}

std::optional<std::filesystem::path> autotest_save_target(const std::string& value) {
    if (value.starts_with("save:")) return std::filesystem::path(value.substr(5));
    return std::nullopt;
}

void ResizeDebounce::resized(std::uint32_t w, std::uint32_t h, Clock::time_point now) {
    // Each resize overwrites the size and restarts the wait, so only the last one is handed out.
    pending_ = {w, h};
    last_ = now;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ResizeDebounce::due(Clock::time_point now) {
    // The comparison keeps waiting at exactly 600 ms.
    if (!pending_ || now - last_ <= std::chrono::milliseconds(600)) return std::nullopt;
    auto size = pending_;
    pending_.reset();
    return size;
}

std::optional<std::filesystem::path> file_url_path(const std::string& url) {
    if (!url.starts_with("file://")) return std::nullopt;
    std::string rest = url.substr(7);
    // Drops 9 of the 10 characters, keeping the slash that the next check needs; any other host
    // fails there.
    if (rest.starts_with("localhost/")) rest = rest.substr(9);
    if (!rest.starts_with("/")) return std::nullopt;
    // Cut before decoding, so a %3F or %23 inside a file name survives.
    rest = rest.substr(0, rest.find_first_of("?#"));
    return std::filesystem::path(page::percent_decode(rest));
}

bool open_documents(const std::vector<std::string>& urls, bool host_request, bool setup_needed,
                    const std::filesystem::path& executable) {
    if (host_request || setup_needed || executable.empty()) return false;
    for (const auto& u : urls) {
        const auto path = file_url_path(u);
        if (!path) continue;
        // Returns at the first file path even if the launch fails; later URLs are not tried.
        return platform::launch_detached({executable, {"--lightroom", path->string()}, {}}).has_value();
    }
    return false;
}

}  // namespace brevant::loop
