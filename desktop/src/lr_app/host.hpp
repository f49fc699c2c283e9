#pragma once
// What the Lightroom window's App asks of the window around it: the two web
// views, the window itself, the native dialogs and the few system services
// the window starts. The GTK window implements it; the tests put a recording
// double in its place. Everything here is called on the main thread.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lr_app.hpp"
#include "lr_app/geometry.hpp"
#include "paths.hpp"

namespace brevant::lr_app {

// Why Save As may not write the file, or nothing when it may.
using SaveRefusal = std::function<std::optional<std::string>(const std::filesystem::path&)>;

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

// A question the window asks in a dialog of its own: the bold text, the
// detail under it, and the two answers' buttons (an underscore marks the
// letter that answers with Alt). `no` keeps things as they are: it is the
// default (Return, Escape, closing the dialog).
struct Question {
    std::string title, text, detail, yes, no;
};

class Host {
public:
    virtual ~Host() = default;

    // Scripts in the panel and the canvas; errors are ignored. A script sent
    // while its view loads waits until the load has finished.
    virtual void eval_panel(const std::string& script) = 0;
    virtual void eval_canvas(const std::string& script) = 0;
    // The script's result as JSON text ("" for none). While the canvas loads
    // the script is queued and no result may come back.
    virtual void eval_canvas_with_result(const std::string& script, std::function<void(std::string)> done) = 0;
    virtual void load_panel(const std::string& url) = 0;
    virtual void load_canvas(const std::string& url) = 0;

    virtual void set_title(const std::string& title) = 0;
    // 5 floats above normal windows, 0 is the normal level.
    virtual void set_level(int level) = 0;
    // The keyboard focus, when the window is visible and not minimised.
    virtual void focus() = 0;
    virtual void set_content_size(double width, double height) = 0;
    virtual void move(double x, double y) = 0;

    struct Content {
        double width = 0, height = 0, scale = 1;
    };
    virtual Content content() const = 0;
    // The monitor the window is on: its origin and logical size.
    struct Screen {
        Monitor monitor;
        double width = 0, height = 0;
    };
    virtual std::optional<Screen> current_screen() const = 0;
    virtual void place_views(const Rect& panel, const Rect& canvas) = 0;

    // Native dialogs; nothing (or no file) when cancelled.
    virtual std::vector<std::filesystem::path> open_files(const std::string& title, const DialogFilter& filter) = 0;
    virtual std::optional<std::filesystem::path> open_file(const std::string& title, const DialogFilter& filter) = 0;
    virtual std::optional<std::filesystem::path> choose_folder(const std::string& title) = 0;
    // `refuse` answers why a chosen file may not be written (one the picture
    // is made from), or nothing: the dialog then says so and stays for
    // another name, before it asks whether to replace a file.
    virtual std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& name,
                                                           const std::vector<DialogFilter>& filters,
                                                           const SaveRefusal& refuse) = 0;
    // True for the question's `yes`.
    virtual bool ask(const Question& question) = 0;
};

// The system services the window starts, each replaceable by a test.
struct Services {
    // Gives the keyboard focus back to the host application (Lightroom
    // Classic). No such host runs on this system: the default does nothing.
    std::function<void()> focus_host;
    std::function<void(const std::filesystem::path&)> relaunch;
    std::function<std::expected<void, std::string>(const std::string&)> open_url;
    std::function<bool(const std::filesystem::path&)> open_with_system;
    std::function<std::expected<std::string, std::string>()> install_lightroom_plugin;
    // The update install: the running release and a progress callback (on
    // the worker thread that calls it); the text to show, or the error.
    std::function<std::expected<std::string, std::string>(const paths::Release&,
                                                          const std::function<void(const std::string&)>&)>
        install_update;
    // Ends the star-removal scripts that are still running.
    std::function<void()> end_children;
};
// The real ones.
Services system_services();

}  // namespace brevant::lr_app
