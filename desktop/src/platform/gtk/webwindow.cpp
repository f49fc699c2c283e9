// The window and its two web views on GTK 3 and WebKitGTK 4.1.
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/views.hpp"
#include "platform/window.hpp"

namespace brevant::platform {

namespace {

// Channels run from 0 to 1; the alpha of 1 makes the background opaque.
void set_background(WebKitWebView* view, double r, double g, double b) {
    GdkRGBA c{r, g, b, 1.0};
    webkit_web_view_set_background_color(view, &c);
}

// Owns the toplevel window and the web context; the box and both views belong to the widget tree.
// GTK and WebKit call the static handlers with the object as user data, and these pass the news on
// to the callbacks in events_, each of which may be empty.
class GtkWebWindow final : public WebWindow {
public:
    // The order matters: the scheme is registered before any view exists, and the signals are
    // connected before the first loads and before the window is shown, so no early load or size is
    // missed.
    GtkWebWindow(const WindowSpec& spec, WindowEvents events) : events_(std::move(events)), sky_(spec.sky) {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        // A reference of its own keeps window_ valid until the destructor drops it, even after the
        // widget has been destroyed.
        g_object_ref_sink(window_);
        gtk_window_set_title(window_, spec.title.c_str());
        // Sizes are rounded to the nearest whole point, so 640.5 becomes 641.
        gtk_window_set_default_size(window_, int(std::lround(spec.width)), int(std::lround(spec.height)));
        set_min_size(spec.min_width, spec.min_height);
        gtkviews::set_icon(window_, spec.icon_png);
        if (spec.position) gtk_window_move(window_, int(std::lround(spec.position->first)), int(std::lround(spec.position->second)));

        // One context for both views, with no data folder of its own.
        context_ = webkit_web_context_new_ephemeral();
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        webkit_web_context_register_uri_scheme(context_, "sky", &GtkWebWindow::on_sky, this, nullptr);
        // Marks the scheme as secure, so that its content is not blocked as mixed content in a
        // secure page.
        webkit_security_manager_register_uri_scheme_as_secure(security, "sky");
        // Pages loaded from HTML text do not have a sky origin, so their fetches from the scheme
        // are cross-origin and need it to take part in CORS.
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "sky");

        // The bar gets only the message channel; the page also gets the start script, which
        // make_view skips when it is empty.
        bar_ = gtkviews::make_view(context_, {}, G_CALLBACK(&GtkWebWindow::on_bar_message), this);
        page_ = gtkviews::make_view(context_, {spec.page_start_script}, G_CALLBACK(&GtkWebWindow::on_page_message), this);
        // A new queue starts in the loading state, so scripts sent before the first page has
        // finished wait without a call to loading().
        bar_state_ = std::make_unique<gtkviews::ScriptQueue>(bar_);
        page_state_ = std::make_unique<gtkviews::ScriptQueue>(page_);
        // Turns bytes into channel values: 0x1A is 26, and 26 / 255 is about 0.102.
        set_background(bar_, 0x1A / 255.0, 0x1C / 255.0, 0x29 / 255.0);
        set_background(page_, 0x14 / 255.0, 0x14 / 255.0, 0x1F / 255.0);
        g_signal_connect(bar_, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), this);
        g_signal_connect(page_, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), this);

        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        // The bar asks for a height of 54 and leaves its width to the box.
        gtk_widget_set_size_request(GTK_WIDGET(bar_), -1, 54);
        gtk_widget_set_size_request(GTK_WIDGET(page_), 1, 0);
        gtk_box_pack_start(GTK_BOX(box_), GTK_WIDGET(bar_), FALSE, FALSE, 0);
        // Only the page expands, so it takes the height the bar leaves: in a window 300 high, 300
        // - 54 = 246.
        gtk_box_pack_start(GTK_BOX(box_), GTK_WIDGET(page_), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window_), box_);

        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);
        g_signal_connect(box_, "size-allocate", G_CALLBACK(&GtkWebWindow::on_size_allocate), this);

        webkit_web_view_load_html(bar_, spec.bar_html.c_str(), nullptr);
        webkit_web_view_load_html(page_, spec.page_html.c_str(), nullptr);
        gtk_widget_show_all(GTK_WIDGET(window_));
        // Has to follow show_all, because present() does nothing while the window is hidden.
        if (spec.keep_above) {
            set_keep_above(true);
            present();
        }
    }

    // Handlers go first, since destroying the widgets can still emit signals that would reach a
    // half-destroyed object. Script results that arrive later are dropped, because the queues and
    // their tokens end with this object.
    ~GtkWebWindow() override {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(box_, this);
        g_signal_handlers_disconnect_by_data(page_, this);
        g_signal_handlers_disconnect_by_data(bar_, this);
        // Message signals sit on the content managers, not on the views, and the managers can only
        // be reached through the views while those still exist.
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(page_), this);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(bar_), this);
        gtk_widget_destroy(GTK_WIDGET(window_));
        g_object_unref(window_);
        g_object_unref(context_);
    }

    void eval_bar(const std::string& script) override { bar_state_->send(script, {}); }
    void eval_page(const std::string& script) override { page_state_->send(script, {}); }
    // The callback is not called if the window is destroyed before the result arrives.
    void eval_page_with_result(const std::string& script, std::function<void(std::string)> done) override {
        page_state_->send(script, std::move(done));
    }

    void load_page_html(const std::string& html) override {
        // Set before the load starts, so a script sent right after this call waits for the new
        // page instead of running in the old one.
        page_state_->loading();
        webkit_web_view_load_html(page_, html.c_str(), nullptr);
    }
    void load_page_url(const std::string& url) override {
        page_state_->loading();
        webkit_web_view_load_uri(page_, url.c_str());
    }
    void set_title(const std::string& title) override { gtk_window_set_title(window_, title.c_str()); }
    void set_keep_above(bool on) override { gtk_window_set_keep_above(window_, on); }
    void present() override {
        // gtk_window_present would show a hidden window, so only a visible one is raised.
        if (gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_window_present(window_);
    }
    void resize(double width, double height) override {
        gtk_window_resize(window_, int(std::lround(width)), int(std::lround(height)));
    }
    void set_min_size(double width, double height) override {
        GdkGeometry g{};
        g.min_width = int(std::lround(width));
        g.min_height = int(std::lround(height));
        // The mask tells GTK to use just the two minimum fields; the rest of the zeroed struct is
        // ignored.
        gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    void move(double x, double y) override { gtk_window_move(window_, int(std::lround(x)), int(std::lround(y))); }

    Content content() const override {
        GtkAllocation a;
        gtk_widget_get_allocation(box_, &a);
        return {double(a.width), double(a.height), double(gtk_widget_get_scale_factor(box_))};
    }
    // Allocations are not relative to the box, so its origin is subtracted. With the box at y =
    // 40, a bar at 40 gives 0 and a page at 94 gives 54.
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
    static void on_bar_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        if (w->events_.bar_message) w->events_.bar_message(gtkviews::message_text(result));
    }
    static void on_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        if (w->events_.page_message) w->events_.page_message(gtkviews::message_text(result));
    }
    // Serves both views. The waiting scripts are started before page_loaded is reported, so
    // scripts sent from that callback come after them. WebKit also signals a finished load after a
    // failed one.
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        if (event != WEBKIT_LOAD_FINISHED) return;
        (view == w->bar_ ? w->bar_state_ : w->page_state_)->loaded();
        if (view != w->page_ || !w->events_.page_loaded) return;
        const char* uri = webkit_web_view_get_uri(view);
        w->events_.page_loaded(uri ? uri : "");
    }
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        if (w->events_.close_requested) w->events_.close_requested();
        // TRUE stops GTK's default handling, which would destroy the window.
        return TRUE;  // the app decides; the window stays until the process ends
    }
    static void on_size_allocate(GtkWidget* widget, GdkRectangle* a, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        // GTK allocates again even when nothing changed, so equal sizes are skipped. The starting
        // values of -1 match no real size, so the first allocation is always reported.
        if (a->width == w->last_w_ && a->height == w->last_h_) return;
        w->last_w_ = a->width;
        w->last_h_ = a->height;
        if (w->events_.resized) w->events_.resized(a->width, a->height, gtk_widget_get_scale_factor(widget));
    }

    static void on_sky(WebKitURISchemeRequest* request, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // Without a sky function the default answer goes out: status 404 with an empty body.
        gtkviews::answer(request, w->sky_ ? w->sky_(uri ? uri : "") : SchemeAnswer{});
    }

    WindowEvents events_;
    // Copied from the spec, because requests keep coming after the constructor has returned.
    std::function<SchemeAnswer(const std::string&)> sky_;
    GtkWindow* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* bar_ = nullptr;
    WebKitWebView* page_ = nullptr;
    // Each queue holds a plain pointer to its view, so they are created after the views.
    std::unique_ptr<gtkviews::ScriptQueue> bar_state_, page_state_;
    int last_w_ = -1, last_h_ = -1;
};

}  // namespace

std::expected<void, std::string> init_toolkit() {
    // The window is built for X11 (Xvfb in tests).
    gdk_set_allowed_backends("x11");
    // gtk_init_check returns false where gtk_init would end the process, which leaves the error to
    // the caller.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* d = std::getenv("DISPLAY");
        // With DISPLAY set to :9 the message ends in :9; an unset and an empty variable both give
        // the text in brackets.
        return std::unexpected(std::string("cannot open the display ") + (d && *d ? d : "(DISPLAY is not set)"));
    }
    return {};
}

// Reads the state at the time of the call and keeps nothing; without a display the result has no
// monitors and no pointer.
Displays displays() {
    Displays out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    // May be null when no monitor is marked as primary; nothing matches it below, and the index
    // stays 0.
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
        // Only the size is multiplied by the scale: 1280 x 720 points at scale 2 become 2560 x
        // 1440 pixels, while the origin stays in points.
        out.monitors.push_back({double(g.x), double(g.y), double(g.width) * scale, double(g.height) * scale, double(scale)});
        if (m == primary) out.primary = std::size_t(i);
    }
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            // The primary monitor's scale applies wherever the pointer is: (100, 50) at scale 2
            // becomes (200, 100). With no monitors the scale is 1, which avoids indexing an empty
            // list.
            const double s = out.monitors.empty() ? 1.0 : out.monitors[out.primary].scale;
            out.pointer = std::pair{x * s, y * s};
        }
    }
    return out;
}

// The constructor shows the window, so the resized callback may run before this returns; the
// callbacks must be usable by then.
std::unique_ptr<WebWindow> open_window(const WindowSpec& spec, WindowEvents events) {
    return std::make_unique<GtkWebWindow>(spec, std::move(events));
}

}  // namespace brevant::platform
