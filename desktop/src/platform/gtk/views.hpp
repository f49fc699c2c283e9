#pragma once
// The pieces of a web view that both of brevant's windows build on: the
// message channel, the per-view queue of scripts sent while a page loads,
// evaluation with its result as JSON text, the answer of a "sky" request,
// and the window icon.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/window.hpp"

namespace brevant::platform::gtkviews {

// A view of `context` whose pages get window.ipc (posting to the script
// message handler "ipc", which calls `on_message` with `data`), then each
// start-up script, at the start of every top-frame document.
WebKitWebView* make_view(WebKitWebContext* context, const std::vector<std::string>& start_scripts,
                         GCallback on_message, gpointer data);

// The text of a script message (empty for undefined or null).
std::string message_text(WebKitJavascriptResult* result);

// Answers a "sky" request with the status, headers and body given.
void answer(WebKitURISchemeRequest* request, SchemeAnswer a);

// Sets the window's icon from PNG bytes; bytes that do not decode leave none.
void set_icon(GtkWindow* window, const std::string& png);

// A script run in a document that is still loading would be lost (or land in
// the document being replaced), so each view keeps the scripts sent while it
// loads and runs them, in the order sent, once its page has finished loading.
class ScriptQueue {
public:
    explicit ScriptQueue(WebKitWebView* view) : view_(view) {}
    // A load was started by the app.
    void loading() { loading_ = true; }
    void send(const std::string& script, std::function<void(std::string)> done);
    // A load finished; one still under way keeps the queue for the later one.
    void loaded();

private:
    struct Pending {
        std::string script;
        std::function<void(std::string)> done;
    };
    void eval(const std::string& script, std::function<void(std::string)> done);

    WebKitWebView* view_;
    bool loading_ = true;  // from the first load on
    std::vector<Pending> queue_;
    // A result may come after the queue is gone: the call holds this token.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace brevant::platform::gtkviews
