/*
 * Reads the process's command line, answers questions about it, and works out where a window goes
 * on a monitor. The forms without a list call `process_args` again each time and pass the result
 * to their `_in` twin, so no argument state is kept between calls.
 */
#include "lr_app.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "job.hpp"

namespace brevant::lr_app {

std::vector<std::string> process_args() {
    // Linux keeps the command line as NUL-terminated arguments; it cannot
    // change after start, so it is read where it is needed.
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        // An empty argument is kept as an empty string. "app\0--setup\0" gives two entries: after
        // the last NUL `start` equals the size and the loop ends without adding a third.
        args.emplace_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

std::optional<std::string> arg_after_in(std::span<const std::string> args, const std::string& option) {
    const auto it = std::find(args.begin(), args.end(), option);
    // The end test must come first, since advancing an end iterator is undefined.
    if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
    return *std::next(it);
}

std::optional<std::string> arg_after(const std::string& option) {
    const auto args = process_args();
    return arg_after_in(args, option);
}

bool has_arg_in(std::span<const std::string> args, const std::string& arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
}

std::optional<std::string> positional_file_arg_in(std::span<const std::string> args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A value-taking option takes the next argument, whatever it is.
        if (a == "--job" || a == "--mode" || a == "--lr-job" || a == "--catalog-hint") {
            ++i;
            continue;
        }
        // Other options count as having no value, so the argument after one is still a candidate:
        // for "--setup a.tif" the answer is a.tif if that file exists.
        if (!a.empty() && a[0] == '-') continue;
        if (job::is_file(a)) return a;
    }
    return std::nullopt;
}

std::optional<std::string> positional_file_arg() {
    const auto args = process_args();
    return positional_file_arg_in(args);
}

Position centred(const Monitor& monitor, double mw, double mh, double ww, double wh) {
    const double scale = monitor.scale > 0 ? monitor.scale : 1.0;
    // An origin of 101 at scale 1.5 is 151.5 pixels, rounds to 152 and gives 101.33 points.
    const double left = std::round(monitor.x * scale) / scale;
    const double top = std::round(monitor.y * scale) / scale;
    return {left + (mw - ww) * 0.5, top + std::max((mh - wh) * 0.5 - 20.0, 30.0)};
}

}  // namespace brevant::lr_app

namespace brevant {

bool has_setup_arg() {
    const auto args = lr_app::process_args();
    return lr_app::has_arg_in(args, "--setup");
}

}  // namespace brevant
