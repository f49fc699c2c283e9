/*
 * Keeps the state of a window that shows an update status and can install the update, and builds
 * its two pages. Controller::handle applies each event to the state, and show then sends the page
 * the whole state as one script. A press on the button comes back as a PageMessage and starts a
 * worker thread, which reports only through the queue, with Progress texts and a final Installed.
 * No lock guards the controller's fields, so its methods must be called from one thread.
 */
#include "main/update_window.hpp"

#include <fmt/format.h>

#include "page.hpp"
#include "updater.hpp"
#include "suite_values.hpp"

namespace brevant::update_window {

namespace {

// A value that is no object, a missing key and a value of another type all give an empty text, so
// an incomplete status cannot throw.
std::string text_of(const Json& o, const char* key) {
    if (!o.is_object()) return {};
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool true_at(const Json& o, const char* key) {
    if (!o.is_object()) return false;
    const auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The bar's look: its colours, type and button faces.
constexpr const char* kStyle = R"(
html,body{margin:0;height:100%;background:#1a1c29;color:#b8b8b8;font:12px -apple-system,system-ui,"DejaVu Sans",sans-serif;user-select:none;-webkit-user-select:none;overflow:hidden}
button{font:inherit;color:#e8e8e8;background:#2a2d3d;border:1px solid #3a3e52;border-radius:5px;padding:5px 12px;cursor:pointer;white-space:nowrap}
button:disabled{opacity:.45;cursor:default}
button.update{background:#2f8f5b;border-color:#3fa06b;color:#fff}
)";

}  // namespace

bool offers_update(const Json& status) { return true_at(status, "update_available"); }

std::string status_line(const Json& status, bool checking) {
    // An offered update comes first, so a cached offer shows even while the check is still
    // running.
    if (offers_update(status)) {
        const std::string badge = text_of(status, "badge_text");
        if (!badge.empty()) return badge;
        return fmt::format("Loomstead {} is available.", text_of(status, "latest_version"));
    }
    // Tested before checked_ok, so that a cached success does not read as up to date before the
    // new answer is in.
    if (checking) return "Checking for updates\u2026";
    if (true_at(status, "checked_ok")) return "Loomstead is up to date.";
    return "Could not check for updates: the update server did not answer.";
}

std::string bar_html(const std::string& release_line) {
    std::string h = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><style>";
    h += kStyle;
    h += R"(body{padding-top:16px;box-sizing:border-box}
#row{display:flex;align-items:center;height:38px;padding:0 14px;box-sizing:border-box}
#title{color:#80e6ff;font-size:15px;font-weight:600;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
</style></head>
<body><div id="row"><div id="title">)";
    // Escaped because the text is placed straight into markup.
    h += page::esc(release_line);
    h += "</div></div></body></html>\n";
    return h;
}

std::string page_html() {
    std::string h = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><style>";
    h += kStyle;
    // The window.set... functions are what Controller::show calls; they set textContent, so a
    // message is never read as markup. The button disables itself on a press, before the
    // controller has answered, so a second click sends nothing; only setUpdate enables it again.
    h += R"(#box{display:flex;flex-direction:column;gap:10px;padding:4px 14px 14px}
#status{font-size:13px;color:#e8e8e8;line-height:1.4;overflow-wrap:anywhere}
#status.error{color:#ff9a8a}
#note{display:none;color:#ffc861;font-weight:600}
#update{display:none;align-self:flex-start}
</style></head>
<body><div id="box">
<div id="status">Checking for updates…</div>
<div id="note"></div>
<button id="update" class="update" title="Download, verify and install the new release of Loomstead and its host plug-ins.">Install Update</button>
</div>
<script>
(function(){
function $(id){ return document.getElementById(id); }
window.setStatus = function(t, error){ var s = $('status'); s.textContent = t; s.className = error ? 'error' : ''; };
window.setNote = function(t){ var n = $('note'); n.textContent = t || ''; n.style.display = t ? 'block' : 'none'; };
window.setUpdate = function(offered, busy){
  var b = $('update'); b.style.display = offered ? 'inline-block' : 'none'; b.disabled = !!busy;
};
$('update').onclick = function(){
  if ($('update').disabled) return;
  $('update').disabled = true;
  window.ipc.postMessage(JSON.stringify({cmd:'install'}));
};
// What the window shows now, as the page has it.
window.__shown = function(){
  var b = $('update');
  return {status: $('status').textContent, error: $('status').className === 'error', note: $('note').textContent,
          button: getComputedStyle(b).display === 'none' ? 'hidden' : b.disabled ? 'disabled' : 'enabled'};
};
})();
</script>
</body></html>
)";
    return h;
}

Controller::Controller(paths::Release running, Json cached, Queue queue, Eval eval_page)
    : running_(std::move(running)), status_(std::move(cached)), queue_(std::move(queue)), eval_(std::move(eval_page)) {
    // Calls eval_page before the constructor returns, so it must be ready to take a script by
    // then.
    show();
}

Controller::~Controller() {
    // Destroying a std::thread that is still joinable would end the process.
    if (worker_.joinable()) worker_.join();
}

void Controller::show() {
    // Once an install has been started and has reported, its line replaces the status line, so a
    // later check cannot hide the outcome.
    const auto [line, error] = install_line_ ? *install_line_ : std::pair{status_line(status_, checking_), false};
    // js_string turns the texts into script literals, and the flags print as true or false, which
    // the script reads as they are. The button is offered until an install succeeds and is
    // disabled while one runs.
    eval_(fmt::format("setStatus({},{});setUpdate({},{});setNote({})", page::js_string(line), error,
                      offers_update(status_) && !installed_, installing_,
                      page::js_string(close_pending_ ? kCloseWaits : "")));
}

void Controller::start_install() {
    if (installing_ || installed_ || !offers_update(status_)) return;
    // Set before the thread starts, so that another press stops at the test above.
    installing_ = true;
    show();
    // Assigning to a thread that is still joinable would end the process.
    if (worker_.joinable()) worker_.join();  // the last install, already over
    // The worker has its own copies of the queue and the release and does not capture the
    // controller, so it shares none of the controller's fields.
    worker_ = std::thread([queue = queue_, running = running_] {
        auto r = updater::install_update(running, [&](const std::string& text, double) { queue->post(Progress{text}); });
        // Taken after the install, whether it succeeded or failed, so that Installed brings the
        // status as it then stands.
        Json status = updater::sync_cached_status(running);
        if (r) queue->post(Installed{std::move(*r), std::move(status), true});
        else queue->post(Installed{std::move(r.error()), std::move(status), false});
    });
}

Next Controller::handle(Event event) {
    if (auto* e = std::get_if<StatusArrived>(&event)) {
        checking_ = false;
        status_ = std::move(e->status);
    } else if (auto* p = std::get_if<Progress>(&event)) {
        // A progress text that comes when no install runs is dropped, so it cannot overwrite the
        // outcome line.
        if (!installing_) return Next::Stay;
        install_line_ = std::pair{std::move(p->text), false};
    } else if (auto* done = std::get_if<Installed>(&event)) {
        // Posting Installed is the worker's last step, so this wait is short.
        if (worker_.joinable()) worker_.join();
        installing_ = false;
        // The status that came with the install stands in for the check's answer; a StatusArrived
        // that follows still replaces it.
        checking_ = false;
        status_ = std::move(done->status);
        // This window still runs the old release: the same install is not
        // offered again.
        if (done->succeeded) installed_ = true;
        install_line_ = std::pair{std::move(done->message), !done->succeeded};
        show();
        // A close asked for during the install takes effect now, after a failure as well as a
        // success.
        return close_pending_ ? Next::Exit : Next::Stay;
    } else if (auto* m = std::get_if<PageMessage>(&event)) {
        const Json msg = suite::values::parse_json<Json>(m->text);
        // Messages that are no object or carry another command start nothing.
        if (msg.is_object() && text_of(msg, "cmd") == "install") start_install();
        // A press that starts nothing (no update, or one already in) gives
        // the button back.
        if (!installing_) show();
        return Next::Stay;
    }
    show();
    return Next::Stay;
}

Next Controller::close_requested() {
    if (!installing_) return Next::Exit;
    // Only remembered here: handle answers Exit when Installed arrives. Asking again meanwhile
    // changes nothing.
    close_pending_ = true;
    show();
    return Next::Stay;
}

}  // namespace brevant::update_window
