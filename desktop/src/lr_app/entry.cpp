// The Lightroom mode's entry: a headless run, the hand-over of a picture to a
// window that already runs, or a window of its own. It alone calls the window
// entry (which only the app and the unit tests link), so it is a unit of its
// own and the tools that link the core never pull it in.
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "lr_app.hpp"
#include "lr_app/handback.hpp"
#include "lr_app/startup.hpp"
#include "lr_app/window.hpp"
#include "platform.hpp"
#include "setup.hpp"
#include "stars.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;

void run_lightroom(const paths::Release& release) {
    const auto argv = process_args();
    const LightroomArgs args = read_lightroom_args(argv);
    if (args.runs_headless()) {
        const int status = run_headless_main(args, release, std::cout, std::cerr);
        std::cout.flush();
        if (status == 0) return;
        std::exit(status);
    }
    // A picture started on its own goes to the window that already runs, when
    // there is one. An Edit In copy keeps a window of its own: only there is
    // it written in place.
    if (args.picture && !args.edit_in && !args.job && !args.mode && !args.setup && !args.lightroom) {
        std::error_code ec;
        const fs::path picture = fs::absolute(fs::path(*args.picture), ec);
        if (!ec && platform::hand_to_running_window(picture)) return;
    }
    auto start = plan_window(args, [&](const Job& job) { return setup::needed(job, release); });
    if (!start) {
        // No window opens on a request it cannot read the tool of: the host
        // hears why in place of any earlier answer.
        if (start.error().job_dir) write_lr_apply_err(*start.error().job_dir, start.error().message, std::nullopt);
        std::cerr << "brevant: " << start.error().message << "\n";
        std::cerr.flush();
        std::exit(1);
    }
    stars::probe_and_write_gpu_info(start->job.dir);
    const int status = run_window(release, std::move(*start));
    std::cout.flush();
    std::exit(status);
}

}  // namespace brevant::lr_app
