/*
 * Turns the outcome of a request into what the host and the user get: scripts that ask the page
 * for its overlay, the reading of the page's answer, the status in apply.json, and the choice and
 * checking of a save name. A bake starts in HandBack, which holds the pending request and its
 * deadline until take() hands it over; answer_value and classify_answer then sort the reply. The
 * tool requests use the second half, where a JSON result becomes a closing sentence and the answer
 * files. Apart from HandBack and FinalStatus, the functions keep no state between calls.
 */
#include "main/handback.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform.hpp"
#include "tasks.hpp"
#include "text.hpp"
#include "suite_values.hpp"

namespace brevant::handback {

namespace fs = std::filesystem;

// A second bake before take() replaces the pending target and restarts the deadline, so at most
// one request is held at a time.
std::string HandBack::bake(std::optional<fs::path> target, Clock::time_point now) {
    pending_ = Pending{std::move(target)};
    deadline_ = now + kDeadline;
    return bake_script(pending_->apply());
}

std::optional<Pending> HandBack::take() {
    deadline_.reset();
    auto p = std::move(pending_);
    // Moving out of an optional leaves it engaged with a moved-from value, so without this reset a
    // later take() would return an emptied request as if it were real.
    pending_.reset();
    return p;
}

std::string bake_script(bool apply) {
    return apply ? "window.__skyBakeOverlay ? window.__skyBakeOverlay(true) : 'missing'"
                 : "window.__skyBakeOverlay ? window.__skyBakeOverlay(false) : 'missing'";
}

// A script result arrives as JSON text, so "missing" comes with its quotes and is unwrapped here.
// Text that does not parse, or parses to something other than a string, such as null, is passed on
// unchanged and classify_answer then yields Wait.
std::string answer_value(const std::string& text) {
    const Json v = suite::values::parse_json<Json>(text);
    if (!v.is_discarded() && v.is_string()) return v.get<std::string>();
    return text;
}

Answer classify_answer(const std::string& value) {
    if (value == "missing") return Answer::Missing;
    if (value.starts_with("data:image")) return Answer::DataUrl;
    return Answer::Wait;
}

bool is_filter_job(const Job& job) {
    if (!job.data.is_object()) return false;
    const auto it = job.data.find("source");
    return it != job.data.end() && it->is_string() && *it == "filter";
}

// The presence of overlay.png decides the outcome, so the picture must be in the job folder before
// this is called. False means that an error was written to apply.json instead.
bool write_apply_answer(const Job& job) {
    if (job::is_file(job.file("overlay.png"))) {
        job.write_apply(ApplyStatus::Ok);
        return true;
    }
    Json e = Json::object();
    e["status"] = "error";
    e["error"] = kNoLayerError;
    job::write_direct(job.file("apply.json"), job::compact(e) + "\n");
    return false;
}

std::string photoshop_statement(const fs::path& script) {
    std::string quoted;
    for (char c : script.string()) {
        // Backslash and double quote would end or alter the quoted AppleScript text, so a"b
        // becomes a\"b.
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return "tell application id \"com.adobe.Photoshop\" to do javascript file POSIX file \"" + quoted + "\"";
}

std::optional<fs::path> placement_script(const Job& job, const std::optional<fs::path>& resource) {
    if (!resource || !job::is_file(*resource)) return std::nullopt;
    const fs::path target = job.file("place_overlay.jsx");
    const auto bytes = job::read_text(*resource);
    if (!bytes) return std::nullopt;
    // Written through a fresh temporary file and a rename, so a file or link
    // planted under the name is replaced, never written through.
    if (!job::write_atomic(target, *bytes)) return std::nullopt;
    return target;
}

// The order matters: the first filter supplies the extension in with_default_extension. An unknown
// format falls back to JPEG first.
std::vector<Filter> save_filters(std::string format) {
    std::transform(format.begin(), format.end(), format.begin(), [](unsigned char c) { return std::tolower(c); });
    const Filter jpeg{"JPEG", {"jpg", "jpeg"}}, tiff{"TIFF", {"tif", "tiff"}}, png{"PNG", {"png"}};
    if (format == "png") return {png, jpeg, tiff};
    if (format == "tiff" || format == "tif") return {tiff, jpeg, png};
    return {jpeg, tiff, png};
}

// With the TIFF filter first, "night" becomes "night.tif". A name such as "M31.5" already counts
// as having the extension ".5" and stays as it is; unsavable_reason gives a reason against it.
fs::path with_default_extension(fs::path chosen, const std::vector<Filter>& filters) {
    if (chosen.has_extension() || filters.empty() || filters.front().extensions.empty()) return chosen;
    chosen += "." + filters.front().extensions.front();
    return chosen;
}

std::optional<std::string> unsavable_reason(const fs::path& target) {
    std::string e = target.extension().string();
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    if (e == ".jpg" || e == ".jpeg" || e == ".tif" || e == ".tiff" || e == ".png") return std::nullopt;
    return fmt::format("Not saved: Save as writes JPEG, TIFF or PNG, and {} names none of them. Choose a name "
                       "ending in .jpg, .tif or .png.",
                       text::utf8_lossy(target.filename().string()));
}

// Once a final status is written, closing must not replace it with a cancel.
void FinalStatus::on_close(const Job& job) const {
    if (!written_) job.write_apply(ApplyStatus::Cancel);
}

}  // namespace brevant::handback

namespace brevant::handback {

namespace {

// The pointer refers into the given object and is valid only as long as that object is unchanged.
const Json* find(const Json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    const auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

// A member as its compact JSON text; null when missing.
std::string as_json(const Json& o, const char* key) {
    const Json* v = find(o, key);
    return v ? job::compact(*v) : "null";
}

double as_number(const Json& o, const char* key) {
    const Json* v = find(o, key);
    return v && v->is_number() ? v->get<double>() : 0.0;
}

bool text_is(const Json& o, const char* key, std::string_view want) {
    const Json* v = find(o, key);
    return v && v->is_string() && v->get<std::string>() == want;
}

}  // namespace

// The mode is tested before "by", and a result that matches nothing gets the alignment sentence.
// Missing members do not fail: as_json prints null and as_number gives 0, so a rounding without
// data reads "null of null stars, elongation 0.00 -> 0.00".
std::string closing_message(const Json& r) {
    if (text_is(r, "mode", "fits")) return fmt::format("File read: {} x {}.", as_json(r, "width"), as_json(r, "height"));
    if (text_is(r, "mode", "denoise")) return "Noise reduced: the layer is ready.";
    if (text_is(r, "mode", "round")) {
        static const Json none = Json::object();
        const Json* found = find(r, "rounding");
        const Json& rounding = found && found->is_object() ? *found : none;
        if (const Json* s = find(rounding, "summary"); s && s->is_string() && !s->get<std::string>().empty())
            return "Stars rounded \u2014 " + s->get<std::string>();
        return fmt::format("Stars rounded: {} of {} stars, elongation {:.2f} -> {:.2f}.", as_json(rounding, "rounded"),
                           as_json(rounding, "stars"), as_number(rounding, "before"), as_number(rounding, "after"));
    }
    if (text_is(r, "mode", "stars")) return "Stars removed: the starless and stars layers are ready.";
    if (text_is(r, "mode", "reference"))
        return fmt::format("Reference solved: RA {:.3f} Dec {:.3f}, {} stars to align on.", as_number(r, "ra"),
                           as_number(r, "dec"), as_json(r, "stars"));
    if (text_is(r, "by", "coordinates")) {
        std::string m = fmt::format(
            "Placed by its coordinates ({} catalogue stars, both pictures' solutions): too few of its stars show on "
            "the reference to align it by them.",
            as_json(r, "used"));
        // Only an explicit false adds the caution; an absent "exact" leaves it out.
        if (const Json* e = find(r, "exact"); e && e->is_boolean() && !e->get<bool>())
            m += " Toward the reference's edges a wide lens's solution can be a little off.";
        return m;
    }
    return fmt::format("Aligned on {} stars: half within {:.2f} px, 90 % within {:.2f} px.", as_json(r, "used"),
                       as_number(r, "median"), as_number(r, "p90"));
}

void write_tool_error(const Job& job, const std::string& error) {
    Json e = Json::object();
    e["status"] = "error";
    e["error"] = error;
    job::write_pretty(job.file("apply.json"), e);
}

void write_tool_result(const Job& job, const Json& result) {
    // The result is written before the status, so an ok in apply.json does not appear ahead of the
    // file it announces.
    job::write_pretty(job.file("align-result.json"), result);
    job.write_apply(ApplyStatus::Ok);
}

std::optional<std::chrono::milliseconds> tool_quit_delay(bool affinity) {
    // The check runs only when the affinity flag is set; if it holds too, the caller gets no
    // delay.
    if (affinity && tasks::qy_perf_host_io()) return std::nullopt;
    return kToolQuitDelay;
}

}  // namespace brevant::handback
