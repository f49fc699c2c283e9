#include "main/window/update_mode.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "main/icon.hpp"
#include "main/update_window.hpp"
#include "platform/window.hpp"
#include "updater.hpp"

namespace brevant::window {

namespace {

// Under BREVANT_DUMP_PAGE the window's texts, as the page shows them after
// each change, are appended to this file of the state folder, one JSON
// object a line (what the window tests read).
std::optional<std::filesystem::path> dump_file() {
    if (!std::getenv("BREVANT_DUMP_PAGE")) return std::nullopt;
    return paths::support_dir() / "update-window.jsonl";
}

}  // namespace

int run_update(const paths::Release& release) {
    if (auto ok = platform::init_toolkit(); !ok) {
        std::cerr << "brevant: " << ok.error() << "\n";
        return 1;
    }
    bool exit = false;
    std::unique_ptr<platform::MainLoop> loop;
    std::unique_ptr<update_window::Controller> controller;
    const auto finish = [&](update_window::Next next) {
        if (next == update_window::Next::Exit && !exit) {
            exit = true;
            loop->quit();
        }
    };
    update_window::Queue queue;
    loop = std::make_unique<platform::MainLoop>(
        [&] {
            for (auto& e : queue->take_all())
                if (!exit && controller) finish(controller->handle(std::move(e)));
        },
        [] {}, 1000);
    queue = std::make_shared<EventQueue<update_window::Event>>(loop->waker());

    const std::string line = fmt::format("Loomstead {} \u00b7 b{}", release.version, release.build);
    platform::WindowSpec spec;
    spec.title = line;
    spec.width = 460;
    spec.height = 240;
    spec.min_width = 380;
    spec.min_height = 220;
    const auto icon = icon::png();
    spec.icon_png.assign(reinterpret_cast<const char*>(icon.data()), icon.size());
    spec.bar_html = update_window::bar_html(line);
    spec.page_html = update_window::page_html();

    platform::WindowEvents events;
    events.page_message = [&](std::string m) { queue->post(update_window::PageMessage{std::move(m)}); };
    events.close_requested = [&] {
        if (!exit && controller) finish(controller->close_requested());
    };
    // Asked to end (SIGTERM and the like): as a close, so an install under
    // way is waited for.
    loop->on_termination(events.close_requested);
    auto window = platform::open_window(spec, std::move(events));

    const auto dump = dump_file();
    update_window::Controller::Eval eval = [&window, dump](const std::string& script) {
        window->eval_page(script);
        if (!dump) return;
        window->eval_page_with_result("window.__shown && __shown()", [path = *dump](std::string shown) {
            if (shown.empty()) return;
            std::ofstream out(path, std::ios::app);
            out << shown << "\n";
        });
    };
    controller = std::make_unique<update_window::Controller>(release, updater::sync_cached_status(release), queue,
                                                             std::move(eval));
    updater::maybe_background_check_notify(release, [queue](Json status) {
        queue->post(update_window::StatusArrived{std::move(status)});
    });
    loop->run();

    // Later posts (a background check still under way) are refused.
    queue->close();
    controller.reset();
    return 0;
}

}  // namespace brevant::window
