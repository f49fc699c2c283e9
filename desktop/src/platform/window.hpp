#pragma once
// The window of brevant on this system: one toolkit window holding the bar
// and the page web views, the displays it can open on, the main loop that
// serves it and the native file dialogs. The toolkit is
// GTK 3 with WebKitGTK 4.1 on the X11 backend; nothing of it shows in this
// header, so the app shell stays free of its types.
//
// Everything here runs on the main thread (the thread that called
// `init_toolkit`), except `MainLoop::wake`, which any thread may call.
// Sizes and positions are logical points (device pixels divided by the scale
// factor).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brevant::platform {

// Opens the display and starts the toolkit; the error names the display when
// none can be opened. Called once, before anything else of this header.
std::expected<void, std::string> init_toolkit();

// --- Displays ---

// A monitor as the toolkit reports it: the origin of its bounds in logical
// points, its size in device pixels and its scale factor.
struct Monitor {
    double x = 0, y = 0;
    double pixel_width = 0, pixel_height = 0;
    double scale = 1;
};
struct Displays {
    std::vector<Monitor> monitors;  // in the system's order
    std::size_t primary = 0;        // index of the primary monitor (the first when none is marked)
    // The pointer in the primary monitor's device pixels; nothing when it
    // cannot be read.
    std::optional<std::pair<double, double>> pointer;
};
Displays displays();

// --- The window and its two web views ---

// One answer of the page's "sky" scheme.
struct SchemeAnswer {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct WindowSpec {
    std::string title;
    double width = 640, height = 300;          // inner size
    double min_width = 480, min_height = 240;  // minimum inner size
    std::optional<std::pair<double, double>> position;  // none: the system places the window
    std::string icon_png;  // PNG bytes; no icon when they do not decode
    bool keep_above = false;  // floating level and the keyboard focus at once
    std::string bar_html;
    std::string page_html;  // the page's first content
    // Runs at the start of every document of the page view's top frame,
    // after the message channel `window.ipc` is defined.
    std::string page_start_script;
    // Answers sky://... requests of the page view; called on the main thread.
    std::function<SchemeAnswer(const std::string& url)> sky;
};

// What the window reports, always on the main thread.
struct WindowEvents {
    std::function<void(std::string)> bar_message;   // each message text of the bar
    std::function<void(std::string)> page_message;  // each message text of the page
    std::function<void(std::string)> page_loaded;   // a finished load of the page view, with its address
    std::function<void()> close_requested;          // the window's close button; the window stays
    // The content size changed (logical width, height and the scale factor).
    std::function<void(double, double, double)> resized;
};

class WebWindow {
public:
    virtual ~WebWindow() = default;

    // Runs a script in a view; errors are ignored. Every script reaches its
    // view's page: one sent while the view's page is still loading (the
    // first page included) waits, with the others sent meanwhile in their
    // order, until that page has finished loading.
    virtual void eval_bar(const std::string& script) = 0;
    virtual void eval_page(const std::string& script) = 0;
    // Runs a script in the page and hands its result on as JSON text: a
    // string as a JSON string literal, undefined (or a failed script) as the
    // empty text, every other value as its JSON.
    virtual void eval_page_with_result(const std::string& script, std::function<void(std::string)> done) = 0;

    virtual void load_page_html(const std::string& html) = 0;
    virtual void load_page_url(const std::string& url) = 0;

    virtual void set_title(const std::string& title) = 0;
    virtual void set_keep_above(bool on) = 0;
    virtual void present() = 0;
    virtual void resize(double width, double height) = 0;
    virtual void set_min_size(double width, double height) = 0;
    virtual void move(double x, double y) = 0;

    // The content's logical size and scale factor now.
    struct Content {
        double width = 0, height = 0, scale = 1;
    };
    virtual Content content() const = 0;
    // The logical rectangles the two views have now (x, y, width, height).
    struct ViewRects {
        double bar[4] = {};
        double page[4] = {};
    };
    virtual ViewRects view_rects() const = 0;
};

// Builds the window with its views (bar first) and shows it.
std::unique_ptr<WebWindow> open_window(const WindowSpec& spec, WindowEvents events);

// --- The main loop ---

// The toolkit's main loop with one queue source: `wake` (any thread) makes
// the loop call `drain` soon on the main thread; `tick` runs every
// `tick_ms` even without events.
class MainLoop {
public:
    MainLoop(std::function<void()> drain, std::function<void()> tick, int tick_ms);
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // A thread-safe wake-up for the event queue.
    std::function<void()> waker();
    // Runs until `quit`.
    void run();
    void quit();
    // Calls `terminated` on the main thread when the process is asked to end
    // (SIGTERM, SIGHUP, SIGINT), so that a host waiting on the app hears back
    // as when its window is closed; replaces the default end of the process.
    void on_termination(std::function<void()> terminated);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Runs the main context's pending work until `done` answers true or the time
// passes (for tests and for waits during start-up); true when done.
bool iterate_until(const std::function<bool()>& done, int timeout_ms);

// --- Dialogs ---

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

// The native file dialogs; tests put a scripted one in their place.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual std::optional<std::filesystem::path> select_folder(const std::string& title) = 0;
    // Open with the "Astro Images" filter of these extensions.
    virtual std::optional<std::filesystem::path> open_picture(const std::string& title,
                                                              const std::vector<std::string>& extensions) = 0;
    // Save with the filters in order and the proposed file name.
    virtual std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& name,
                                                           const std::vector<FileFilter>& filters) = 0;
    // The same, where `refuse` answers why a chosen file may not be written,
    // or nothing. A refused file is named in a message and the dialog stays
    // for another name, before it asks whether to replace a file. Dialogs
    // that cannot refuse leave it to the caller.
    using Refusal = std::function<std::optional<std::string>(const std::filesystem::path&)>;
    virtual std::optional<std::filesystem::path> save_file_refusing(const std::string& title, const std::string& name,
                                                                    const std::vector<FileFilter>& filters,
                                                                    const Refusal&) {
        return save_file(title, name, filters);
    }
};

// A question in a dialog over a window: the bold text, the detail under it,
// and the buttons of the two answers (an underscore marks the letter that
// answers with Alt). `no` is the default answer (Return, Escape, closing).
struct Question {
    std::string title, text, detail, yes, no;
};
// The toolkit's native dialogs, modal to the window when one is given.
std::unique_ptr<Dialogs> native_dialogs(WebWindow* parent);

// --- The two-pane window (the Lightroom window) ---

// One window holding two web views side by side, each placed by the app:
// the panel on the left and the canvas beside it. Both views load from the
// "sky" scheme and never navigate away from it: a link to any other address
// opens in the system's default handler instead.
struct PaneSpec {
    double red = 0, green = 0, blue = 0;  // background, 0..1
    std::string first_html;               // the first page (a splash)
    std::vector<std::string> start_scripts;  // at the start of every top-frame document, after window.ipc
};
struct TwoPaneSpec {
    std::string title;
    double width = 1200, height = 800;
    double min_width = 720, min_height = 520;
    std::optional<std::pair<double, double>> position;
    std::string icon_png;
    PaneSpec panel, canvas;
    double panel_rect[4] = {0, 0, 0, 0};   // x, y, width, height
    double canvas_rect[4] = {0, 0, 0, 0};
    std::function<SchemeAnswer(const std::string& url)> sky;
};
struct TwoPaneEvents {
    std::function<void(std::string)> panel_message, canvas_message;
    std::function<void(std::string)> panel_loaded, canvas_loaded;  // finished loads, with the address
    std::function<void()> close_requested;                          // the window stays
    std::function<void(double, double, double)> resized;            // logical width, height, scale
};

class TwoPaneWindow {
public:
    virtual ~TwoPaneWindow() = default;
    virtual void eval_panel(const std::string& script) = 0;
    virtual void eval_canvas(const std::string& script) = 0;
    virtual void eval_canvas_with_result(const std::string& script, std::function<void(std::string)> done) = 0;
    virtual void eval_panel_with_result(const std::string& script, std::function<void(std::string)> done) = 0;
    virtual void load_panel_url(const std::string& url) = 0;
    virtual void load_canvas_url(const std::string& url) = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void set_keep_above(bool on) = 0;
    virtual void present() = 0;
    virtual void resize(double width, double height) = 0;
    virtual void move(double x, double y) = 0;
    virtual void place(const double panel[4], const double canvas[4]) = 0;
    struct Content {
        double width = 0, height = 0, scale = 1;
    };
    virtual Content content() const = 0;
    // The monitor the window is on, when the toolkit knows it.
    virtual std::optional<Monitor> monitor() const = 0;
    // Asks the question in a dialog of this window and waits for the answer
    // (the toolkit's events go on meanwhile); true for `yes`.
    virtual bool ask(const Question& question) = 0;
    // The window's title and the views' rectangles now, for tests.
    virtual std::string title() const = 0;
    virtual void view_rects(double panel[4], double canvas[4]) const = 0;
};

std::unique_ptr<TwoPaneWindow> open_two_pane_window(const TwoPaneSpec& spec, TwoPaneEvents events);

// The open-several-files dialog, modal to nothing; no files when cancelled.
std::vector<std::filesystem::path> open_files(const std::string& title, const FileFilter& filter);

}  // namespace brevant::platform
