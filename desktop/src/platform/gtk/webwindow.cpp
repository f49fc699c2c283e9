// The window and its two web views on GTK 3 and WebKitGTK 4.1.
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/window.hpp"

namespace brevant::platform {

namespace {

// The message channel both views get first: window.ipc.postMessage hands a
// text to the app's "ipc" handler.
constexpr const char* kIpcShim =
    "window.ipc = { postMessage: function (m) { window.webkit.messageHandlers.ipc.postMessage(m); } };";

void add_start_script(WebKitUserContentManager* ucm, const std::string& source) {
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
}

// A script's value as JSON text: a string becomes its JSON literal, undefined
// the empty text (the engine's own JSON writer does the rest).
std::string js_text(JSCValue* v) {
    if (!v || jsc_value_is_undefined(v)) return "";
    char* json = jsc_value_to_json(v, 0);
    std::string out = json ? json : "";
    g_free(json);
    return out;
}

void set_background(WebKitWebView* view, double r, double g, double b) {
    GdkRGBA c{r, g, b, 1.0};
    webkit_web_view_set_background_color(view, &c);
}

class GtkWebWindow final : public WebWindow {
public:
    GtkWebWindow(const WindowSpec& spec, WindowEvents events) : events_(std::move(events)), sky_(spec.sky) {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        g_object_ref_sink(window_);
        gtk_window_set_title(window_, spec.title.c_str());
        gtk_window_set_default_size(window_, int(std::lround(spec.width)), int(std::lround(spec.height)));
        set_min_size(spec.min_width, spec.min_height);
        set_icon(spec.icon_png);
        if (spec.position) gtk_window_move(window_, int(std::lround(spec.position->first)), int(std::lround(spec.position->second)));

        // One context for both views, with no data folder of its own.
        context_ = webkit_web_context_new_ephemeral();
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        webkit_web_context_register_uri_scheme(context_, "sky", &GtkWebWindow::on_sky, this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, "sky");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "sky");

        bar_ = make_view(G_CALLBACK(&GtkWebWindow::on_bar_message), "");
        page_ = make_view(G_CALLBACK(&GtkWebWindow::on_page_message), spec.page_start_script);
        bar_state_.view = bar_;
        page_state_.view = page_;
        set_background(bar_, 0x1A / 255.0, 0x1C / 255.0, 0x29 / 255.0);
        set_background(page_, 0x14 / 255.0, 0x14 / 255.0, 0x1F / 255.0);
        g_signal_connect(bar_, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), this);
        g_signal_connect(page_, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), this);

        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_set_size_request(GTK_WIDGET(bar_), -1, 54);
        gtk_widget_set_size_request(GTK_WIDGET(page_), 1, 0);
        gtk_box_pack_start(GTK_BOX(box_), GTK_WIDGET(bar_), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box_), GTK_WIDGET(page_), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window_), box_);

        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);
        g_signal_connect(box_, "size-allocate", G_CALLBACK(&GtkWebWindow::on_size_allocate), this);

        webkit_web_view_load_html(bar_, spec.bar_html.c_str(), nullptr);
        webkit_web_view_load_html(page_, spec.page_html.c_str(), nullptr);
        gtk_widget_show_all(GTK_WIDGET(window_));
        if (spec.keep_above) {
            set_keep_above(true);
            present();
        }
    }

    ~GtkWebWindow() override {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(box_, this);
        g_signal_handlers_disconnect_by_data(page_, this);
        g_signal_handlers_disconnect_by_data(bar_, this);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(page_), this);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(bar_), this);
        gtk_widget_destroy(GTK_WIDGET(window_));
        g_object_unref(window_);
        g_object_unref(context_);
    }

    void eval_bar(const std::string& script) override { send(bar_state_, script, {}); }
    void eval_page(const std::string& script) override { send(page_state_, script, {}); }
    void eval_page_with_result(const std::string& script, std::function<void(std::string)> done) override {
        send(page_state_, script, std::move(done));
    }

    void load_page_html(const std::string& html) override {
        page_state_.loading = true;
        webkit_web_view_load_html(page_, html.c_str(), nullptr);
    }
    void load_page_url(const std::string& url) override {
        page_state_.loading = true;
        webkit_web_view_load_uri(page_, url.c_str());
    }
    void set_title(const std::string& title) override { gtk_window_set_title(window_, title.c_str()); }
    void set_keep_above(bool on) override { gtk_window_set_keep_above(window_, on); }
    void present() override {
        if (gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_window_present(window_);
    }
    void resize(double width, double height) override {
        gtk_window_resize(window_, int(std::lround(width)), int(std::lround(height)));
    }
    void set_min_size(double width, double height) override {
        GdkGeometry g{};
        g.min_width = int(std::lround(width));
        g.min_height = int(std::lround(height));
        gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    void move(double x, double y) override { gtk_window_move(window_, int(std::lround(x)), int(std::lround(y))); }

    Content content() const override {
        GtkAllocation a;
        gtk_widget_get_allocation(box_, &a);
        return {double(a.width), double(a.height), double(gtk_widget_get_scale_factor(box_))};
    }
    ViewRects view_rects() const override {
        ViewRects r;
        GtkAllocation b, p, box;
        gtk_widget_get_allocation(box_, &box);
        gtk_widget_get_allocation(GTK_WIDGET(bar_), &b);
        gtk_widget_get_allocation(GTK_WIDGET(page_), &p);
        const double rb[4] = {double(b.x - box.x), double(b.y - box.y), double(b.width), double(b.height)};
        const double rp[4] = {double(p.x - box.x), double(p.y - box.y), double(p.width), double(p.height)};
        for (int i = 0; i < 4; ++i) {
            r.bar[i] = rb[i];
            r.page[i] = rp[i];
        }
        return r;
    }

private:
    WebKitWebView* make_view(GCallback on_message, const std::string& start_script) {
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        add_start_script(ucm, kIpcShim);
        if (!start_script.empty()) add_start_script(ucm, start_script);
        g_signal_connect(ucm, "script-message-received::ipc", on_message, this);
        webkit_user_content_manager_register_script_message_handler(ucm, "ipc");
        auto* view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm, nullptr));
        g_object_unref(ucm);
        return view;
    }

    void set_icon(const std::string& png) {
        if (png.empty()) return;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader) return;
        const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                        gdk_pixbuf_loader_close(loader, nullptr);
        if (ok) {
            if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window_, pix);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    // A result callback may come after the window is gone: it holds the
    // window's liveness token, not the window.
    struct EvalCall {
        std::weak_ptr<int> alive;
        std::function<void(std::string)> done;
    };

    // A script run in a document that is still loading would be lost (or
    // land in the document being replaced), so each view keeps the scripts
    // sent while it loads and runs them, in the order sent, once its page
    // has finished loading.
    struct Pending {
        std::string script;
        std::function<void(std::string)> done;
    };
    struct ViewState {
        WebKitWebView* view = nullptr;
        bool loading = true;  // from the first load on; cleared when a load finishes with none after it
        std::vector<Pending> queue;
    };

    void send(ViewState& v, const std::string& script, std::function<void(std::string)> done) {
        if (v.loading || webkit_web_view_is_loading(v.view)) {
            v.queue.push_back({script, std::move(done)});
            return;
        }
        eval(v.view, script, std::move(done));
    }

    // A finished load while another is already under way (the view reports
    // itself loading) leaves the queue for the later one.
    void loaded(ViewState& v) {
        if (webkit_web_view_is_loading(v.view)) return;
        v.loading = false;
        std::vector<Pending> due;
        due.swap(v.queue);
        for (auto& p : due) eval(v.view, p.script, std::move(p.done));
    }

    void eval(WebKitWebView* view, const std::string& script, std::function<void(std::string)> done) {
        auto* call = new EvalCall{alive_, std::move(done)};
        webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                            &GtkWebWindow::on_eval_done, call);
    }

    static void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string text;
        if (error) {
            g_error_free(error);
        } else {
            text = js_text(value);
        }
        if (value) g_object_unref(value);
        if (call->done && !call->alive.expired()) call->done(std::move(text));
    }

    static std::string message_text(WebKitJavascriptResult* result) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        JSCValue* v = webkit_javascript_result_get_js_value(result);
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (!v || jsc_value_is_undefined(v) || jsc_value_is_null(v)) return "";
        char* s = jsc_value_to_string(v);
        std::string out = s ? s : "";
        g_free(s);
        return out;
    }

    static void on_bar_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        if (w->events_.bar_message) w->events_.bar_message(message_text(result));
    }
    static void on_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        if (w->events_.page_message) w->events_.page_message(message_text(result));
    }
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        if (event != WEBKIT_LOAD_FINISHED) return;
        w->loaded(view == w->bar_ ? w->bar_state_ : w->page_state_);
        if (view != w->page_ || !w->events_.page_loaded) return;
        const char* uri = webkit_web_view_get_uri(view);
        w->events_.page_loaded(uri ? uri : "");
    }
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        if (w->events_.close_requested) w->events_.close_requested();
        return TRUE;  // the app decides; the window stays until the process ends
    }
    static void on_size_allocate(GtkWidget* widget, GdkRectangle* a, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        if (a->width == w->last_w_ && a->height == w->last_h_) return;
        w->last_w_ = a->width;
        w->last_h_ = a->height;
        if (w->events_.resized) w->events_.resized(a->width, a->height, gtk_widget_get_scale_factor(widget));
    }

    static void on_sky(WebKitURISchemeRequest* request, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        SchemeAnswer answer = w->sky_ ? w->sky_(uri ? uri : "") : SchemeAnswer{};
        // The body moves into the stream without a copy.
        auto* body = new std::string(std::move(answer.body));
        GInputStream* stream = g_memory_input_stream_new_from_data(
            body->data(), gssize(body->size()), [](gpointer) {});
        g_object_set_data_full(G_OBJECT(stream), "body", body, [](gpointer p) { delete static_cast<std::string*>(p); });
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body->size()));
        webkit_uri_scheme_response_set_status(response, guint(answer.status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : answer.headers) {
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
                webkit_uri_scheme_response_set_content_type(response, value.c_str());
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    WindowEvents events_;
    std::function<SchemeAnswer(const std::string&)> sky_;
    GtkWindow* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* bar_ = nullptr;
    WebKitWebView* page_ = nullptr;
    ViewState bar_state_, page_state_;
    int last_w_ = -1, last_h_ = -1;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace

std::expected<void, std::string> init_toolkit() {
    // The window is built for X11 (Xvfb in tests).
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* d = std::getenv("DISPLAY");
        return std::unexpected(std::string("cannot open the display ") + (d && *d ? d : "(DISPLAY is not set)"));
    }
    return {};
}

Displays displays() {
    Displays out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
        out.monitors.push_back({double(g.x), double(g.y), double(g.width) * scale, double(g.height) * scale, double(scale)});
        if (m == primary) out.primary = std::size_t(i);
    }
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            const double s = out.monitors.empty() ? 1.0 : out.monitors[out.primary].scale;
            out.pointer = std::pair{x * s, y * s};
        }
    }
    return out;
}

std::unique_ptr<WebWindow> open_window(const WindowSpec& spec, WindowEvents events) {
    return std::make_unique<GtkWebWindow>(spec, std::move(events));
}

}  // namespace brevant::platform
