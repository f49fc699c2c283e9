// The App's helpers that need no App: the rule of the cancel hand-back, the
// software label and numbers in scripts.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "lr_app/app.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;

bool should_write_cancel_apply(const fs::path& job_dir) {
    const auto apply = job::read_json(job_dir / "apply.json");
    if (!apply || !apply->is_object()) return true;
    const auto status = apply->find("status");
    if (status != apply->end() && status->is_string() && *status == "error") {
        // The user saw a failed Apply in the window and then chose to give
        // up: the host is told of the cancel, not the old failure again.
        const auto code = apply->find("code");
        return code != apply->end() && code->is_string() && (*code == "cancelled" || *code == "save_failed");
    }
    return true;
}

std::string js_number(double v) {
    if (!std::isfinite(v)) return "0";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace brevant::lr_app
