/*
 * Runs the first-time setup: it settles which photo apps get a plug-in, shows an HTML page for the
 * choice, and installs the catalogues and plug-ins on a background thread. The page talks to the
 * program through small JSON messages, which App::setup_command handles, and the program talks
 * back by evaluating script calls in the page. The worker thread does not touch the page; it posts
 * events through the proxy, and App::setup_failed and App::setup_done put the outcome on screen.
 * The saved host choices link the steps: a command stores them first, and later code reads them
 * back through App::settled_hosts. When a host app is waiting with a request, a finished setup
 * goes straight on to that work.
 */
#include "main/setup_flow.hpp"

#include <thread>

#include <fmt/format.h>

#include "catalogs.hpp"
#include "main/app.hpp"
#include "main/messages.hpp"
#include "updater.hpp"
#include "page.hpp"
#include "platform.hpp"

namespace brevant::setup_flow {

namespace fs = std::filesystem;

// A saved choice wins outright, even one with nothing ticked, so a user who cleared a box does not
// find it ticked again. Without one, d holds the detected applications and i the plug-ins already
// installed.
setup::Hosts settle(const std::optional<setup::Hosts>& saved, const setup::Hosts& d, const setup::Hosts& i) {
    if (saved) return *saved;
    // Lightroom is ticked on detection alone, while Affinity also counts when its plug-in is
    // installed. With Photoshop and Lightroom detected and nothing installed, the result is {true,
    // true, false}.
    if (d.photoshop) return {true, d.lightroom, d.affinity || i.affinity};
    // Nothing found: nothing ticked (a host that is not there has nothing to
    // install into, and its step could only fail).
    if (!d.affinity && !i.affinity && !i.photoshop && !d.lightroom) return {false, false, false};
    // Photoshop was not detected here, so its box follows the installed plug-in. With Affinity
    // detected and an installed Photoshop plug-in, this gives {true, false, true}.
    return {i.photoshop, d.lightroom, d.affinity || i.affinity};
}

std::string host_tag(bool detected, bool installed) {
    if (detected && installed) return " (detected \u00b7 installed)";
    if (detected) return " (detected)";
    if (installed) return " (installed \u00b7 app not detected)";
    return " (not detected)";
}

// The order is fixed: Photoshop, Lightroom, Affinity. With no host set the result is an empty
// string, which App::setup_done tests to choose a general sentence instead. The page's own HINTS
// table carries the same texts for showReady, so a change of wording has to be made in both
// places.
std::string hints(const setup::Hosts& h) {
    std::vector<std::string> out;
    if (h.photoshop) out.push_back("Photoshop: Plugins \u2192 Loomstead Photoshop");
    if (h.lightroom) out.push_back("Lightroom Classic: Library \u2192 Plug-in Extras / Photo \u2192 Edit In");
    if (h.affinity) out.push_back("Affinity: Loomstead.afscripts in Affinity support folder");
    return fmt::format("{}", fmt::join(out, " \u00b7 "));
}

namespace {

// The whole page as one template: page_html fills the @NAME@ marks, and the functions put on
// window are the ones C++ calls by name, so renaming one breaks the matching setup_js call.
// setStep shows "skip" as done and keeps a row's text when none is passed. setBar clamps its
// fraction, so 0.375 gives a width of 37.5% and a value that is not a number gives 0. closeMode
// decides what the main button does: finish sets it, so the next click posts "close", while failed
// and showReady clear it, so the next click installs.
constexpr const char* kPage = R"PAGE(<!doctype html>
<html><head><meta charset="utf-8"><title>Loomstead setup</title>
<style>
html,body{margin:0;height:100%;background:#14141f;color:#e8e4d8;font:15px -apple-system,system-ui,"DejaVu Sans",sans-serif}
main{display:flex;flex-direction:column;align-items:center;gap:16px;padding:28px 16px}
h1{font-size:26px;font-weight:500;margin:0}h1 span{color:#7fe8ff}
.rel{font-size:14px;color:#8a8778;margin-top:-10px}
.box{width:440px;background:#1a1c29;border:1px solid #2a2c3d;border-radius:8px;padding:12px 16px}
.box .t{color:#8a8778;font-size:13px;margin-bottom:8px}
label.row{display:flex;align-items:center;gap:8px;padding:4px 0}label.row .tag{margin-left:auto;color:#8a8778;font-size:13px}
#steps{width:440px;display:none}
.step{display:flex;gap:10px;padding:5px 0;color:#bdb9ad}.step .i{width:18px;text-align:center}
.step.done{color:#8fe39a}.step.active{color:#7fe8ff}.step.err{color:#ff8a7a}
#b2w{height:6px;background:#2a2c3d;border-radius:3px;margin:2px 0 6px 28px;display:none}
#b2{height:6px;width:0;background:#7fe8ff;border-radius:3px}
button{font:inherit;background:#7fe8ff;color:#14141f;border:0;border-radius:6px;padding:8px 22px;cursor:pointer}
button:disabled{opacity:.5;cursor:default}#openPhoto{display:none;background:#2a2c3d;color:#e8e4d8}
#note{min-height:20px;max-width:520px;text-align:center;color:#e8e4d8}
a{color:#7fe8ff;font-size:13px;cursor:pointer}
</style></head><body><main>
<h1>Loom<span>stead</span></h1><div class="rel">@RELEASE@</div>
<div class="box"><div class="t">Install plugins for (detected apps checked automatically)</div>
<label class="row"><input type="checkbox" id="chkPs" @PS@> Adobe Photoshop<span class="tag">@PSTAG@</span></label>
<label class="row"><input type="checkbox" id="chkLr" @LR@> Adobe Lightroom Classic<span class="tag">@LRTAG@</span></label>
<label class="row"><input type="checkbox" id="chkAf" @AF@> Affinity<span class="tag">@AFTAG@</span></label></div>
<div id="steps">
<div class="step" id="s1"><span class="i">○</span><span class="x">Loomstead app</span></div>
<div class="step" id="s2"><span class="i">○</span><span class="x" id="s2t">Star catalogues (@GB@ GB, shared)</span></div>
<div id="b2w"><div id="b2"></div></div>
<div class="step" id="s3"><span class="i">○</span><span class="x">Host plugins</span></div></div>
<div><button id="go" title="Installs Loomstead once, shares/downloads the star catalogues, and adds the selected host plugins.">Install</button>
<button id="openPhoto">Open Photo / FITS…</button></div>
<div id="note"></div>
<a id="have" title="Have the catalogue folder from an earlier install or a download? Choose it, and it is copied instead of downloaded.">Catalogues already on this computer?</a>
<a id="quickStart" title="Opens the online 1-2-3 Quick Start Guide in your browser.">Quick Start Guide: click here</a>
</main><script>
(function(){
var $=function(id){return document.getElementById(id);};
var closeMode=false;
function post(m){var s=JSON.stringify(m);if(window.ipc&&window.ipc.postMessage)window.ipc.postMessage(s);}
window.post=post;
function getHosts(){return {photoshop:$('chkPs').checked,lightroom:$('chkLr').checked,affinity:$('chkAf').checked};}
window.getHosts=getHosts;
function boxes(on){['chkPs','chkLr','chkAf'].forEach(function(id){$(id).disabled=!on;});}
function started(){$('steps').style.display='block';$('go').disabled=true;boxes(false);$('have').style.display='none';$('note').textContent='';}
window.started=started;
window.setStep=function(n,state,text){var r=$('s'+n);if(!r)return;var st=state==='skip'?'done':state;r.className='step '+st;
  r.querySelector('.i').textContent=(st==='done')?'✓':(st==='err')?'!':(st==='active')?'●':'○';
  if(text!==null&&text!==undefined){if(n===2)$('s2t').textContent=text;else r.querySelector('.x').textContent=text;}};
window.setBar=function(f){f=Math.max(0,Math.min(1,+f||0));$('b2w').style.display='block';$('b2').style.width=(f*100).toFixed(1)+'%';};
window.finish=function(text,label){$('note').textContent=text;var g=$('go');g.textContent=label||'Close';g.disabled=false;closeMode=true;boxes(true);$('openPhoto').style.display='inline-block';};
window.setNote=function(text){$('note').textContent=text;};
window.failed=function(text){$('note').textContent=text;var g=$('go');g.textContent='Try again';g.disabled=false;closeMode=false;boxes(true);};
var HINTS={photoshop:'Photoshop: Plugins → Loomstead Photoshop',lightroom:'Lightroom Classic: Library → Plug-in Extras / Photo → Edit In',affinity:'Affinity: Loomstead.afscripts in Affinity support folder'};
window.showReady=function(){$('steps').style.display='block';[1,2,3].forEach(function(n){window.setStep(n,'done',null);});boxes(true);
  $('have').style.display='none';$('openPhoto').style.display='inline-block';var g=$('go');g.textContent='Install / Update Selected';g.disabled=false;closeMode=false;
  var h=getHosts(),l=[];['photoshop','lightroom','affinity'].forEach(function(k){if(h[k]&&(k!=='affinity'||@AFOK@))l.push(HINTS[k]);});
  $('note').textContent=l.length?'Ready. '+l.join(' · ')+'.':'Ready.';};
$('go').addEventListener('click',function(){if(closeMode){post({setup:'close'});return;}
  var h=getHosts();if(!h.photoshop&&!h.lightroom&&!h.affinity){$('note').textContent='Select at least one host app above.';return;}
  started();post({setup:'install',hosts:h});});
$('have').addEventListener('click',function(){post({setup:'choose',hosts:getHosts()});});
$('quickStart').addEventListener('click',function(){post({setup:'quick_start'});});
$('openPhoto').addEventListener('click',function(){post({setup:'open_photo'});});
@START@
})();
</script></body></html>
)PAGE";

// The search goes on after the inserted value, so a value that contains the key is not expanded
// again. The key must not be empty, because an empty key matches at each position and the loop
// would not end.
void replace_all(std::string& s, std::string_view key, const std::string& value) {
    for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
        s.replace(at, key.size(), value);
}

}  // namespace

// c holds the boxes to tick, while d and i feed the tags beside them. Mode 1 starts the
// installation as soon as the page loads, mode 2 shows the page as already set up, and other
// values wait for a click.
std::string page_html(const std::string& release_label, const setup::Hosts& c, const setup::Hosts& d,
                      const setup::Hosts& i, double total_gb, int mode) {
    std::string html = kPage;
    // This script lands inside the page's own function, after the helpers and click handlers are
    // defined, so it can call started, post and getHosts directly. Mode 1 sends the same message
    // as a click on Install, but without the check that a host is ticked.
    const char* start = mode == 1   ? "started(); post({setup:\"install\", hosts:getHosts()});"
                        : mode == 2 ? "window.showReady();"
                                    : "";
    // The marks are filled one after another over the whole text, so a value put in early is
    // searched again for the later marks. The label is escaped here, so callers pass it as plain
    // text.
    replace_all(html, "@RELEASE@", page::esc(release_label));
    replace_all(html, "@PS@", c.photoshop ? "checked" : "");
    replace_all(html, "@LR@", c.lightroom ? "checked" : "");
    replace_all(html, "@AF@", c.affinity ? "checked" : "");
    // "@PS@" does not match inside "@PSTAG@", because the closing @ is part of each mark; the
    // boxes and the tags can therefore be filled in either order.
    replace_all(html, "@PSTAG@", page::esc(host_tag(d.photoshop, i.photoshop)));
    replace_all(html, "@LRTAG@", page::esc(host_tag(d.lightroom, i.lightroom)));
    replace_all(html, "@AFTAG@", page::esc(host_tag(d.affinity, i.affinity)));
    replace_all(html, "@GB@", fmt::format("{:.1f}", total_gb));
    replace_all(html, "@START@", start);
    // The Affinity hint only for an agent that is installed.
    replace_all(html, "@AFOK@", i.affinity ? "true" : "false");
    return html;
}

setup::CatalogWording catalog_wording() { return setup::setup_catalog_wording(); }

// Body of the worker thread started by App::run_setup. The work is done by setup::run_setup, and
// this function turns its four callbacks into events for the main loop.
void run(const RunInputs& in, const setup::Services& sv, const HostInstallers& hi, const Proxy& proxy) {
    // The callbacks are matched by position: step, progress, failure, done. They hold the proxy by
    // reference, so they must not be kept beyond this call.
    setup::run_setup(in, sv, hi,
                     {[&](std::uint8_t n, std::string state, std::optional<std::string> text) {
                          proxy->post(ev::SetupStep{n, std::move(state), std::move(text)});
                      },
                      [&](double f, std::string text) { proxy->post(ev::SetupProgress{f, std::move(text)}); },
                      [&](std::uint8_t n, std::string text) { proxy->post(ev::SetupFailed{n, std::move(text)}); },
                      [&](std::optional<std::string> note, std::optional<std::string> affinity_error) {
                          proxy->post(ev::SetupDone{std::move(note), std::move(affinity_error)});
                      }});
}

}  // namespace brevant::setup_flow

namespace brevant {

namespace fs = std::filesystem;

void App::setup_js(const std::string& script) { shell_.eval_page(script); }

// Everything is read afresh on each call, so choices saved a moment earlier by setup_command are
// already in the result.
setup::Hosts App::settled_hosts() const {
    return setup_flow::settle(setup::load_host_choices(), setup::detect_hosts(), setup::installed_hosts());
}

// Puts the window into its setup state and loads a new page. mode has the meaning it has in
// page_html, and mode 2 is also remembered in ready_page_.
void App::show_setup(int mode) {
    shell_.expand();
    preview_ = false;
    ready_page_ = mode == 2;
    titled("Setup");
    shell_.eval_bar("setHelp(false)");
    buttons(false, false);
    shell_.eval_bar("setSetup(true)");
    status("Setting up Loomstead");
    // Installed catalogues are shown by what they hold, else by the download.
    std::uint64_t download = 0;
    // The sum of all catalogue parts is the full download size, which shown_bytes receives as its
    // fallback figure.
    for (const auto& p : setup_services_.manifest()) download += p.bytes;
    const std::uint64_t bytes = catalogs::shown_bytes(job_, download);
    // Replaces the "Setting up" status set above, since in this mode nothing is being installed
    // yet.
    if (mode == 2) status("Loomstead is ready.");
    const auto d = setup::detect_hosts();
    const auto i = setup::installed_hosts();
    // The size is given in decimal gigabytes: 2,540,000,000 bytes become 2.54 and appear on the
    // page as "2.5 GB".
    shell_.load_page_html(setup_flow::page_html(release_line(), settled_hosts(), d, i, double(bytes) / 1e9, mode));
    setup_shown_ = true;
}

// Starts the installation and returns at once; the outcome arrives later as events. folder names a
// catalogue pack to take the catalogues from, and without a value none was chosen. Saving the
// settled hosts first turns a mere guess into a stored choice, which later calls then read back
// unchanged.
void App::run_setup(const std::optional<fs::path>& folder) {
    const setup::Hosts hosts = settled_hosts();
    setup::save_host_choices(hosts);
    if (!setup::in_place()) {
        // A bundle outside the applications folder: it is copied there and
        // the copy carries on with the set-up.
        setup_js("setStep(1,'active')");
        // Placing the program runs on its own thread so that the window stays responsive. The
        // thread takes a copy of the proxy and no pointer to this object, as it is detached and
        // nothing waits for it.
        std::thread([proxy = proxy_] {
            auto placed = setup::place();
            if (placed) proxy->post(ev::Relaunch{placed->string()});
            else proxy->post(ev::SetupFailed{1, placed.error()});
        }).detach();
        // Steps 2 and 3 must not start here, because the placed copy takes over the rest of the
        // setup after the relaunch.
        return;
    }
    setup_js("setStep(1,'done')");
    setup_flow::RunInputs in{release_, catalog_hint_, folder, hosts, job_};
    // The inputs, services and installers are moved or copied into the thread, since the locals of
    // this function are gone before the work ends.
    std::thread([in = std::move(in), services = setup_services_, installers = host_installers_, proxy = proxy_] {
        setup_flow::run(in, services, installers, proxy);
    }).detach();
}

// Marks the failed row and lets the page's failed() turn the button into "Try again" and unlock
// the boxes. The message goes through js_string because it becomes part of a script, where a bare
// quote would end the string early.
void App::setup_failed(std::uint8_t step, const std::string& message) {
    status("Setup stopped: " + message);
    setup_js(fmt::format("setStep({},'err');failed({})", unsigned(step), page::js_string(message)));
}

// Ends a run in one of three ways: it starts the work a host is waiting for, reports that the
// Photoshop panel needs attention (note), or shows the ready text. An affinity_error alone does
// not count as a failed setup.
void App::setup_done(const std::optional<std::string>& note, const std::optional<std::string>& affinity_error) {
    if (flags_.host_request) {
        // Takes the bar out of its setup state before the work begins. It returns nothing, so
        // "return start(...)" both starts the work and leaves setup_done.
        const auto start = [&](auto method) {
            shell_.eval_bar("setSetup(false)");
            (this->*method)();
        };
        // The first file found decides, so a job holding both fits-request.json and
        // star-request.json starts the FITS work. A plain input.tif is tested last, so that a
        // specific request beside it is not taken for an ordinary solve. With none of them
        // present, the code goes on to the ready page.
        if (job_.has("fits-request.json")) return start(&App::start_fits);
        if (job_.has("star-request.json")) return start(&App::start_stars);
        if (job_.has("align-request.json")) return start(&App::start_align);
        if (job_.has("input.tif") || job_.time_series_folder()) return start(&App::start_solve);
    }
    // An Affinity install that failed beside another host's is said on the
    // page, and the hints leave Affinity out as if it had not been chosen.
    const std::string affinity_failed =
        affinity_error ? fmt::format(" Affinity was not installed: {}.", *affinity_error) : std::string();
    // Step 3 turns to an error and the button offers another try, because the panel could not be
    // registered. A failed Affinity install is added to the same text, so neither message hides
    // the other.
    if (note) {
        status("Setup finished — Photoshop panel needs attention.");
        setup_js(fmt::format("setStep(3,'err',{});failed({})", page::js_string("Photoshop panel not registered automatically"),
                             page::js_string(*note + affinity_failed)));
        return;
    }
    // This is a local copy: clearing Affinity changes the hints on the page but leaves the saved
    // choice ticked for the next run.
    setup::Hosts hosts = settled_hosts();
    if (affinity_error) hosts.affinity = false;
    status(affinity_error ? "Loomstead is ready; Affinity was not installed." : "Loomstead is ready.");
    const std::string h = setup_flow::hints(hosts);
    // If Affinity was the sole choice and failed with "disk full", the hints are empty and the
    // text reads "Ready. Restart your photo apps to load Loomstead. Affinity was not installed:
    // disk full."
    const std::string text = (h.empty() ? std::string("Ready. Restart your photo apps to load Loomstead.")
                                        : "Ready. Restart open apps, then: " + h + ".") +
                             affinity_failed;
    setup_js(fmt::format("finish({},'Close')", page::js_string(text)));
}

// Handles one message from the setup page. The return value tells the loop whether to go on; an
// unknown command changes nothing and stays.
Next App::setup_command(const std::string& command, const Json& msg) {
    // Must come before the commands, because run_setup takes its hosts from the saved choices and
    // not from this message. The page sends its boxes with "install" and "choose".
    if (auto h = messages::host_choices(msg)) setup::save_host_choices({h->photoshop, h->lightroom, h->affinity});
    if (command == "close") return close_requested();
    if (command == "install") {
        run_setup(std::nullopt);
    } else if (command == "choose") {
        const auto chosen = shell_.choose_folder("Loomstead catalogues");
        // A cancelled dialog leaves the page as it was, with its button still usable.
        if (!chosen) return Next::Stay;
        std::optional<fs::path> source;
        // Accepts the pack itself or the folder that holds it: choosing "Data" works when
        // "Data/catalogs" is the pack.
        if (catalogs::is_catalog_pack(*chosen)) source = *chosen;
        else if (catalogs::is_catalog_pack(*chosen / "catalogs")) source = *chosen / "catalogs";
        if (!source) {
            setup_js("failed('That folder has no Loomstead star catalogues (annotation and ucac4-min).')");
            return Next::Stay;
        }
        // For "install" the page has already called started() on the click. After a folder choice
        // it has not, so the boxes are locked and the steps shown from here, once the folder has
        // proved usable.
        setup_js("started()");
        run_setup(source);
    } else if (command == "open_photo") {
        // The picture opens in the Lightroom mode, a process of its own.
        const auto picture = shell_.choose_picture("Open Night-Sky Photo, FITS, or XISF",
                                                   {"tif", "tiff", "png", "jpg", "jpeg", "fits", "fit", "fts", "xisf"});
        if (!picture) return Next::Stay;
        const fs::path exe = platform::executable_path();
        if (exe.empty()) return Next::Stay;
        // This process ends when the new one was launched; on a failed launch the window stays
        // open. The path is passed as a plain argument, and choose_mode picks the Lightroom mode
        // when it finds a file given that way.
        if (platform::launch_detached({exe, {picture->string()}, {}})) return Next::Exit;
    } else if (command == "quick_start") {
        // The guide shipped with the program is preferred, and without it the status line tells
        // the user where to find one.
        if (const auto guide = paths::resource("Loomstead_Quick_Start.html")) {
            setup::open_with_system(*guide);
        } else {
            status("The Quick Start Guide is on " + updater::site_address() + ".");
        }
    }
    return Next::Stay;
}

}  // namespace brevant
