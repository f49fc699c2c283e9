// The two-pane window on GTK 3 and WebKitGTK 4.1: a container of fixed
// positions holding the panel and the canvas views, placed by the app. It is
// a GtkLayout rather than a GtkFixed: a GtkFixed asks for the room its
// children take, so a window could never be made smaller than its views.
#include <cmath>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/views.hpp"
#include "platform/window.hpp"

namespace brevant::platform {

namespace {

// Rounds to the nearest integer, halves away from zero: 2.5 gives 3 and -2.5 gives -3. The
// toolkit's sizes and positions are whole numbers.
int whole(double v) { return int(std::lround(v)); }

// The toolkit's callbacks are static functions that get this object as their user data, so it must
// stay at one address and disconnect them before it goes. Page messages, finished loads, new sizes
// and close requests go out through events_; scripts go in through one queue for each view.
class GtkTwoPane final : public TwoPaneWindow {
public:
    // The order matters: the scheme is registered before a view exists that could ask for it, the
    // views are in the layout before place moves them, and the signals are connected before the
    // first pages start to load.
    GtkTwoPane(const TwoPaneSpec& spec, TwoPaneEvents events) : events_(std::move(events)), sky_(spec.sky) {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        // Takes a reference of our own beside the toolkit's, so window_ stays a valid pointer
        // through gtk_widget_destroy until the destructor's unref.
        g_object_ref_sink(window_);
        gtk_window_set_title(window_, spec.title.c_str());
        gtk_window_set_default_size(window_, whole(spec.width), whole(spec.height));
        GdkGeometry g{};
        g.min_width = whole(spec.min_width);
        g.min_height = whole(spec.min_height);
        // The hint mask says which fields of the geometry count; the others stay zero and are
        // ignored.
        gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
        gtkviews::set_icon(window_, spec.icon_png);
        // Without a position the window manager chooses where the window opens.
        if (spec.position) gtk_window_move(window_, whole(spec.position->first), whole(spec.position->second));

        // An ephemeral context keeps website data in memory, so the views leave no cookies or
        // cache on disk. Both views share it, so one registration of the scheme serves both.
        context_ = webkit_web_context_new_ephemeral();
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        webkit_web_context_register_uri_scheme(context_, "sky", &GtkTwoPane::on_sky, this, nullptr);
        // Pages of this scheme count as a secure context, which some web features require; the
        // next call lets cross-origin requests reach it.
        webkit_security_manager_register_uri_scheme_as_secure(security, "sky");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "sky");

        panel_ = gtkviews::make_view(context_, spec.panel.start_scripts, G_CALLBACK(&GtkTwoPane::on_panel_message), this);
        canvas_ = gtkviews::make_view(context_, spec.canvas.start_scripts, G_CALLBACK(&GtkTwoPane::on_canvas_message), this);
        panel_queue_ = std::make_unique<gtkviews::ScriptQueue>(panel_);
        canvas_queue_ = std::make_unique<gtkviews::ScriptQueue>(canvas_);
        background(panel_, spec.panel);
        background(canvas_, spec.canvas);
        for (WebKitWebView* v : {panel_, canvas_}) {
            g_signal_connect(v, "load-changed", G_CALLBACK(&GtkTwoPane::on_load_changed), this);
            g_signal_connect(v, "decide-policy", G_CALLBACK(&GtkTwoPane::on_decide_policy), this);
        }

        fixed_ = gtk_layout_new(nullptr, nullptr);
        // Both start at the origin because gtk_layout_move works only on a widget that is already
        // a child of the layout; place then sets the real positions.
        gtk_layout_put(GTK_LAYOUT(fixed_), GTK_WIDGET(panel_), 0, 0);
        gtk_layout_put(GTK_LAYOUT(fixed_), GTK_WIDGET(canvas_), 0, 0);
        gtk_container_add(GTK_CONTAINER(window_), fixed_);
        place(spec.panel_rect, spec.canvas_rect);

        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkTwoPane::on_delete), this);
        g_signal_connect(fixed_, "size-allocate", G_CALLBACK(&GtkTwoPane::on_size_allocate), this);

        webkit_web_view_load_html(panel_, spec.panel.first_html.c_str(), nullptr);
        webkit_web_view_load_html(canvas_, spec.canvas.first_html.c_str(), nullptr);
        gtk_widget_show_all(GTK_WIDGET(window_));
    }

    // Everything that could call back into this object is cut off first, since destroying the
    // window can itself emit signals. The views are handled before the window because they are
    // destroyed with it.
    ~GtkTwoPane() override {
        if (resize_idle_) g_source_remove(resize_idle_);
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(fixed_, this);
        for (WebKitWebView* v : {panel_, canvas_}) {
            g_signal_handlers_disconnect_by_data(v, this);
            // The page messages are signals of the view's content manager, a separate object, so
            // disconnecting from the view alone would leave them connected.
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(v), this);
        }
        gtk_widget_destroy(GTK_WIDGET(window_));
        g_object_unref(window_);
        g_object_unref(context_);
    }

    // The empty callback means that nobody waits for the script's result.
    void eval_panel(const std::string& script) override { panel_queue_->send(script, {}); }
    void eval_canvas(const std::string& script) override { canvas_queue_->send(script, {}); }
    void eval_canvas_with_result(const std::string& script, std::function<void(std::string)> done) override {
        canvas_queue_->send(script, std::move(done));
    }
    void eval_panel_with_result(const std::string& script, std::function<void(std::string)> done) override {
        panel_queue_->send(script, std::move(done));
    }
    void load_panel_url(const std::string& url) override {
        // Told before the navigation starts; the matching loaded() comes from on_load_changed when
        // the page has finished.
        panel_queue_->loading();
        webkit_web_view_load_uri(panel_, url.c_str());
    }
    void load_canvas_url(const std::string& url) override {
        canvas_queue_->loading();
        webkit_web_view_load_uri(canvas_, url.c_str());
    }
    void set_title(const std::string& title) override { gtk_window_set_title(window_, title.c_str()); }
    std::string title() const override {
        const char* t = gtk_window_get_title(window_);
        return t ? t : "";
    }
    void set_keep_above(bool on) override { gtk_window_set_keep_above(window_, on); }
    // Raises the window only if it is shown and not minimised, so a window the user put away stays
    // away. Before the window is realized there is no GdkWindow and it counts as not minimised;
    // visibility alone then decides.
    void present() override {
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
        const bool minimised = w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
        if (gtk_widget_get_visible(GTK_WIDGET(window_)) && !minimised) gtk_window_present(window_);
    }
    // Blocks in a nested main loop until answered. Only the yes button gives true: Escape or
    // closing the dialog counts as no.
    bool ask(const Question& q) override {
        // The user is asked here: the window comes up first, minimised or not.
        gtk_window_present(window_);
        GtkWidget* d = gtk_message_dialog_new(window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                              GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", q.text.c_str());
        gtk_window_set_title(GTK_WINDOW(d), q.title.c_str());
        // The text goes in as an argument of "%s", so a percent sign in it is shown as written.
        if (!q.detail.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", q.detail.c_str());
        GtkWidget* no = gtk_dialog_add_button(GTK_DIALOG(d), q.no.c_str(), GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(d), q.yes.c_str(), GTK_RESPONSE_YES);
        gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
        gtk_widget_grab_focus(no);  // Return keeps things as they are
        gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER_ON_PARENT);
        const gint answer = gtk_dialog_run(GTK_DIALOG(d));
        gtk_widget_destroy(d);
        return answer == GTK_RESPONSE_YES;
    }
    void resize(double width, double height) override { gtk_window_resize(window_, whole(width), whole(height)); }
    void move(double x, double y) override { gtk_window_move(window_, whole(x), whole(y)); }
    // Each rectangle is x, y, width and height, measured from the layout's top left corner.
    void place(const double panel[4], const double canvas[4]) override {
        put(panel_, panel);
        put(canvas_, canvas);
    }
    Content content() const override {
        GtkAllocation a;
        gtk_widget_get_allocation(fixed_, &a);
        // A widget that has not been laid out yet reports an allocation of 1 by 1; the window's
        // own size stands in until the first real one.
        if (a.width <= 1 && a.height <= 1) {
            int w = 0, h = 0;
            gtk_window_get_size(window_, &w, &h);
            return {double(w), double(h), double(gtk_widget_get_scale_factor(fixed_))};
        }
        return {double(a.width), double(a.height), double(gtk_widget_get_scale_factor(fixed_))};
    }
    // Nothing before the window is realized, as there is no GdkWindow to look up yet.
    std::optional<Monitor> monitor() const override {
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
        GdkDisplay* display = gdk_display_get_default();
        if (!w || !display) return std::nullopt;
        GdkMonitor* m = gdk_display_get_monitor_at_window(display, w);
        if (!m) return std::nullopt;
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
        // The toolkit gives the size in its own units, so it is multiplied by the scale: 1920 by
        // 1080 at scale 2 is reported as 3840 by 2160. The position is passed on unmultiplied.
        return Monitor{double(g.x), double(g.y), double(g.width) * scale, double(g.height) * scale, double(scale)};
    }
    // Gives what the toolkit last allocated, which can lag behind a place call until the next
    // layout pass.
    void view_rects(double panel[4], double canvas[4]) const override {
        rect_of(panel_, panel);
        rect_of(canvas_, canvas);
    }

private:
    static void background(WebKitWebView* view, const PaneSpec& p) {
        GdkRGBA c{p.red, p.green, p.blue, 1.0};
        webkit_web_view_set_background_color(view, &c);
    }
    // The threshold applies to the unrounded size: a width of 0.6 hides the view, although whole
    // would round it to 1.
    void put(WebKitWebView* view, const double r[4]) {
        gtk_layout_move(GTK_LAYOUT(fixed_), GTK_WIDGET(view), whole(r[0]), whole(r[1]));
        // A view 0 wide still takes one pixel in the toolkit: it is hidden instead.
        const bool shown = r[2] >= 1 && r[3] >= 1;
        gtk_widget_set_size_request(GTK_WIDGET(view), shown ? whole(r[2]) : 1, shown ? whole(r[3]) : 1);
        gtk_widget_set_visible(GTK_WIDGET(view), shown);
        gtk_widget_queue_resize(fixed_);
    }
    void rect_of(WebKitWebView* view, double out[4]) const {
        GtkAllocation a, f;
        gtk_widget_get_allocation(GTK_WIDGET(view), &a);
        gtk_widget_get_allocation(fixed_, &f);
        // A hidden view can still hold its old allocation, so its width and height are reported as
        // 0.
        const bool shown = gtk_widget_get_visible(GTK_WIDGET(view));
        out[0] = a.x - f.x;
        out[1] = a.y - f.y;
        out[2] = shown ? a.width : 0;
        out[3] = shown ? a.height : 0;
    }

    static void on_panel_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* w = static_cast<GtkTwoPane*>(self);
        if (w->events_.panel_message) w->events_.panel_message(gtkviews::message_text(result));
    }
    static void on_canvas_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* w = static_cast<GtkTwoPane*>(self);
        if (w->events_.canvas_message) w->events_.canvas_message(gtkviews::message_text(result));
    }
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
        auto* w = static_cast<GtkTwoPane*>(self);
        // A load that failed also ends with this event, so the queue is released and the hook is
        // called then too.
        if (event != WEBKIT_LOAD_FINISHED) return;
        // One handler serves both views; the pointer tells which. The queue is told before the
        // hook runs, so scripts sent from the hook find it already marked as loaded.
        const bool panel = view == w->panel_;
        (panel ? w->panel_queue_ : w->canvas_queue_)->loaded();
        const char* uri = webkit_web_view_get_uri(view);
        const auto& hook = panel ? w->events_.panel_loaded : w->events_.canvas_loaded;
        if (hook) hook(uri ? uri : "");
    }
    // The views stay on the app's own pages: any other address opens outside.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        // Other decisions, such as those about responses, are left to WebKit's default by
        // returning FALSE.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        const std::string u = uri ? uri : "";
        const bool own = u.starts_with("sky:") || u.starts_with("about:") || u.starts_with("data:");
        // An own address may load in its view. One that asks for a new window is dropped below and
        // is not handed to the desktop either.
        if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        webkit_policy_decision_ignore(decision);
        // Web and mail addresses go to the default application; an address of any other kind, such
        // as file:, is refused and opened nowhere.
        if (!own && (u.starts_with("http://") || u.starts_with("https://") || u.starts_with("mailto:")))
            g_app_info_launch_default_for_uri(u.c_str(), nullptr, nullptr);
        return TRUE;
    }
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* w = static_cast<GtkTwoPane*>(self);
        if (w->events_.close_requested) w->events_.close_requested();
        // TRUE stops the toolkit from destroying the window. Closing is thus a request to the app,
        // and the window goes when this object is destroyed.
        return TRUE;
    }
    // A new size is reported once the toolkit has finished allocating: the
    // app lays the views out again, which must not happen inside the
    // allocation itself.
    static void on_size_allocate(GtkWidget*, GdkRectangle* a, gpointer self) {
        auto* w = static_cast<GtkTwoPane*>(self);
        // Allocations repeat without a change of size, for instance after put asks for a new
        // layout; stopping here keeps a new layout from reporting a resize that leads to the next
        // one.
        if (a->width == w->last_w_ && a->height == w->last_h_) return;
        w->last_w_ = a->width;
        w->last_h_ = a->height;
        // At most one report is pending. If the width goes from 800 to 810 to 820 before the loop
        // is idle, the app hears once, with 820.
        if (!w->resize_idle_) w->resize_idle_ = g_idle_add(&GtkTwoPane::report_resize, w);
    }
    static gboolean report_resize(gpointer self) {
        auto* w = static_cast<GtkTwoPane*>(self);
        // Cleared before the hook, so a size change during it can schedule a new report and the
        // destructor does not try to remove a source that is already ending.
        w->resize_idle_ = 0;
        if (w->events_.resized) w->events_.resized(w->last_w_, w->last_h_, gtk_widget_get_scale_factor(w->fixed_));
        return G_SOURCE_REMOVE;
    }
    static void on_sky(WebKitURISchemeRequest* request, gpointer self) {
        auto* w = static_cast<GtkTwoPane*>(self);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // Without a handler the request still gets an answer, a default-made SchemeAnswer.
        gtkviews::answer(request, w->sky_ ? w->sky_(uri ? uri : "") : SchemeAnswer{});
    }

    TwoPaneEvents events_;
    // A copy, because requests keep coming long after the spec passed to the constructor is gone.
    std::function<SchemeAnswer(const std::string&)> sky_;
    GtkWindow* window_ = nullptr;
    GtkWidget* fixed_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* panel_ = nullptr;
    WebKitWebView* canvas_ = nullptr;
    std::unique_ptr<gtkviews::ScriptQueue> panel_queue_, canvas_queue_;
    // No real allocation is negative, so the first one differs from -1 and is reported.
    int last_w_ = -1, last_h_ = -1;
    // Id of the pending idle report; 0 when none is pending.
    guint resize_idle_ = 0;
};

}  // namespace

// The first pages are still loading when this returns; the panel_loaded and canvas_loaded hooks
// tell when each has finished.
std::unique_ptr<TwoPaneWindow> open_two_pane_window(const TwoPaneSpec& spec, TwoPaneEvents events) {
    return std::make_unique<GtkTwoPane>(spec, std::move(events));
}

}  // namespace brevant::platform
