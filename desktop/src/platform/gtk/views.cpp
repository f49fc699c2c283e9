/*
 * Builds web views with a message channel, turns script values into text, answers URI scheme
 * requests and holds scripts back while a page loads. A page's message goes from window.ipc to the
 * callback that make_view connects, and message_text reads it. Scripts go the other way:
 * ScriptQueue::send queues them or hands them to eval, and on_eval_done passes the result on
 * through js_text. Evaluation is asynchronous, so its callback data lives on the heap until the
 * result arrives.
 */
#include "platform/gtk/views.hpp"

namespace brevant::platform::gtkviews {

namespace {

constexpr const char* kIpcShim =
    "window.ipc = { postMessage: function (m) { window.webkit.messageHandlers.ipc.postMessage(m); } };";

void add_start_script(WebKitUserContentManager* ucm, const std::string& source) {
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    // The manager keeps its own reference to the script, so the one from the constructor is
    // dropped here.
    webkit_user_script_unref(s);
}

// A script's value as JSON text: a string becomes its JSON literal, undefined
// the empty text (the engine's own JSON writer does the rest).
std::string js_text(JSCValue* v) {
    if (!v || jsc_value_is_undefined(v)) return "";
    // The string hi comes out with its quotes, four characters in all, the number 5 as 5 and null
    // as the text null.
    char* json = jsc_value_to_json(v, 0);
    std::string out = json ? json : "";
    g_free(json);
    return out;
}

// User data of one evaluation. The weak token tells on_eval_done whether the queue that sent the
// script still exists, without keeping it alive.
struct EvalCall {
    std::weak_ptr<int> alive;
    std::function<void(std::string)> done;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes ownership back from eval, so the record is freed even when the script failed or the
    // queue is gone.
    std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::string text;
    if (error) g_error_free(error);
    else text = js_text(value);
    if (value) g_object_unref(value);
    // An expired token means the queue was destroyed meanwhile; the result is then dropped,
    // because the callback may refer to things that went with it.
    if (call->done && !call->alive.expired()) call->done(std::move(text));
}

}  // namespace

WebKitWebView* make_view(WebKitWebContext* context, const std::vector<std::string>& start_scripts,
                         GCallback on_message, gpointer data) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    add_start_script(ucm, kIpcShim);
    for (const auto& s : start_scripts)
        if (!s.empty()) add_start_script(ucm, s);
    g_signal_connect(ucm, "script-message-received::ipc", on_message, data);
    // Registered after the signal is connected, so no message can arrive before there is a handler
    // for it.
    webkit_user_content_manager_register_script_message_handler(ucm, "ipc");
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    // The view holds the manager from here on. The view itself is returned with a floating
    // reference, which the container it is packed into takes over.
    g_object_unref(ucm);
    return view;
}

// Unlike js_text this gives a string's plain characters: the message hi arrives as hi, without
// quotes.
std::string message_text(WebKitJavascriptResult* result) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!v || jsc_value_is_undefined(v) || jsc_value_is_null(v)) return "";
    char* s = jsc_value_to_string(v);
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

void answer(WebKitURISchemeRequest* request, SchemeAnswer a) {
    // The body moves into the stream without a copy.
    auto* body = new std::string(std::move(a.body));
    // The stream reads straight from the heap string and its own free function does nothing; the
    // string is attached to the stream below and deleted when the stream goes, however long WebKit
    // keeps reading.
    GInputStream* stream = g_memory_input_stream_new_from_data(body->data(), gssize(body->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "body", body, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body->size()));
    webkit_uri_scheme_response_set_status(response, guint(a.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : a.headers) {
        // Header names are compared without regard to case, so content-type also sets the
        // response's type.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void set_icon(GtkWindow* window, const std::string& png) {
    if (png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    // Closing is part of the check: it reports an image that ended too early, which a successful
    // write alone does not.
    const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
    if (ok) {
        // The pixbuf belongs to the loader; the window takes its own reference before the loader
        // is released.
        if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pix);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

void ScriptQueue::send(const std::string& script, std::function<void(std::string)> done) {
    // The flag covers the time between the app asking for a load and WebKit reporting it; the
    // second test catches loads the page started itself.
    if (loading_ || webkit_web_view_is_loading(view_)) {
        queue_.push_back({script, std::move(done)});
        return;
    }
    eval(script, std::move(done));
}

void ScriptQueue::loaded() {
    if (webkit_web_view_is_loading(view_)) return;
    loading_ = false;
    std::vector<Pending> due;
    // Emptying the queue before running anything keeps the loop on a fixed list, whatever is
    // queued afterwards.
    due.swap(queue_);
    for (auto& p : due) eval(p.script, std::move(p.done));
}

void ScriptQueue::eval(const std::string& script, std::function<void(std::string)> done) {
    // on_eval_done owns and deletes this record. The length is passed explicitly, so the script's
    // end does not depend on a terminating zero.
    auto* call = new EvalCall{alive_, std::move(done)};
    webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        &on_eval_done, call);
}

}  // namespace brevant::platform::gtkviews
