#include "main/handback.hpp"

#include <algorithm>
#include <cctype>

#include "platform.hpp"

namespace brevant::handback {

namespace fs = std::filesystem;

std::string HandBack::bake(std::optional<fs::path> target, Clock::time_point now) {
    pending_ = Pending{std::move(target)};
    deadline_ = now + kDeadline;
    return bake_script(pending_->apply());
}

std::optional<Pending> HandBack::take() {
    deadline_.reset();
    auto p = std::move(pending_);
    pending_.reset();
    return p;
}

std::string bake_script(bool apply) {
    return apply ? "window.__skyBakeOverlay ? window.__skyBakeOverlay(true) : 'missing'"
                 : "window.__skyBakeOverlay ? window.__skyBakeOverlay(false) : 'missing'";
}

std::string answer_value(const std::string& text) {
    const Json v = Json::parse(text, nullptr, false);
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

std::vector<Filter> save_filters(std::string format) {
    std::transform(format.begin(), format.end(), format.begin(), [](unsigned char c) { return std::tolower(c); });
    const Filter jpeg{"JPEG", {"jpg", "jpeg"}}, tiff{"TIFF", {"tif", "tiff"}}, png{"PNG", {"png"}};
    if (format == "png") return {png, jpeg, tiff};
    if (format == "tiff" || format == "tif") return {tiff, jpeg, png};
    return {jpeg, tiff, png};
}

fs::path with_default_extension(fs::path chosen, const std::vector<Filter>& filters) {
    if (chosen.has_extension() || filters.empty() || filters.front().extensions.empty()) return chosen;
    chosen += "." + filters.front().extensions.front();
    return chosen;
}

void FinalStatus::on_close(const Job& job) const {
    if (!written_) job.write_apply(ApplyStatus::Cancel);
}

}  // namespace brevant::handback
