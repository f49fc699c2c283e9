#pragma once
// The Lightroom window's host on GTK: the App's `Host` over the two-pane
// window, and one run of the window with its main loop. Tests build a
// `WindowRun` directly and answer its dialogs through a scripted double.
#include <memory>

#include "lr_app/app.hpp"
#include "lr_app/window.hpp"
#include "platform/window.hpp"

namespace brevant::lr_app {

// The dialogs the App opens; the native ones unless a test sets its own.
class DialogsDouble {
public:
    virtual ~DialogsDouble() = default;
    virtual std::vector<std::filesystem::path> open_files(const std::string& title, const DialogFilter& filter) = 0;
    virtual std::optional<std::filesystem::path> open_file(const std::string& title, const DialogFilter& filter) = 0;
    virtual std::optional<std::filesystem::path> choose_folder(const std::string& title) = 0;
    virtual std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& name,
                                                           const std::vector<DialogFilter>& filters,
                                                           const SaveRefusal& refuse) = 0;
    virtual bool ask(const Question& question) = 0;
};

class GtkHost final : public Host {
public:
    explicit GtkHost(platform::TwoPaneWindow& window);
    void set_dialogs(DialogsDouble* d) { dialogs_ = d; }

    void eval_panel(const std::string& s) override { window_.eval_panel(s); }
    void eval_canvas(const std::string& s) override { window_.eval_canvas(s); }
    void eval_canvas_with_result(const std::string& s, std::function<void(std::string)> done) override {
        window_.eval_canvas_with_result(s, std::move(done));
    }
    void load_panel(const std::string& url) override { window_.load_panel_url(url); }
    void load_canvas(const std::string& url) override { window_.load_canvas_url(url); }
    void set_title(const std::string& t) override { window_.set_title(t); }
    void set_level(int level) override { window_.set_keep_above(level > 0); }
    void focus() override { window_.present(); }
    void set_content_size(double w, double h) override { window_.resize(w, h); }
    void move(double x, double y) override { window_.move(x, y); }
    Content content() const override {
        const auto c = window_.content();
        return {c.width, c.height, c.scale};
    }
    std::optional<Screen> current_screen() const override;
    void place_views(const Rect& panel, const Rect& canvas) override;
    std::vector<std::filesystem::path> open_files(const std::string& title, const DialogFilter& filter) override;
    std::optional<std::filesystem::path> open_file(const std::string& title, const DialogFilter& filter) override;
    std::optional<std::filesystem::path> choose_folder(const std::string& title) override;
    std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& name,
                                                   const std::vector<DialogFilter>& filters,
                                                   const SaveRefusal& refuse) override;
    bool ask(const Question& question) override;

private:
    platform::TwoPaneWindow& window_;
    DialogsDouble* dialogs_ = nullptr;
};

// One run of the window: built on the main thread after the toolkit.
class WindowRun {
public:
    WindowRun(const paths::Release& release, WindowStart start);
    ~WindowRun();
    // The first event, then the loop until the App ends it; the exit status.
    int run();

    App& app() { return *app_; }
    GtkHost& host() { return *host_; }
    platform::TwoPaneWindow& window() { return *window_; }
    const Proxy& proxy() const { return proxy_; }
    // One pass of the queue and the checks, for tests that drive the loop.
    void drain();
    void after();
    bool ended() const { return quit_; }

private:
    std::unique_ptr<platform::MainLoop> loop_;
    Proxy proxy_;
    std::shared_ptr<UiShared> ui_;
    std::unique_ptr<platform::TwoPaneWindow> window_;
    std::unique_ptr<GtkHost> host_;
    std::unique_ptr<App> app_;
    bool quit_ = false;
};

}  // namespace brevant::lr_app
