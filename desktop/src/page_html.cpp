// The app's own pages: the bar across the top of the window and the splash.
#include "page.hpp"

namespace brevant::page {

// Joins fixed text, the escaped label and the rest of the page. The app drives the bar by
// evaluating the set functions its script puts on window, such as setStatus and setButtons. The
// bar answers with JSON messages like {bar:'cancel'} on the ipc channel, which window mode posts
// to its queue as ev::BarIpc, so the names on both sides must stay in step.
std::string bar_html(const std::string& release_label) {
    // The status takes the free width and is cut with an ellipsis when too long; setStatus also
    // puts the text in the tooltip so that it can still be read whole. At 900 pixels or less the
    // version is hidden, at 640 or less the whole title, which leaves the room to the buttons.
    std::string h = R"(<!doctype html>
<html><head><meta charset="utf-8">
<style>
html,body{margin:0;height:100%;background:#1a1c29;color:#b8b8b8;font:12px -apple-system,system-ui,"DejaVu Sans",sans-serif;user-select:none;-webkit-user-select:none;overflow:hidden}
#row{display:flex;align-items:center;gap:14px;height:38px;padding:0 14px;box-sizing:border-box}
#title{color:#80e6ff;font-size:15px;font-weight:600;white-space:nowrap}
#title .v{color:#7d8aa0;font-size:12px;font-weight:400;margin-left:6px}
#status{flex:1;min-width:0;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
#note{display:none;color:#ffc861;font-weight:600;white-space:nowrap}
button{font:inherit;color:#e8e8e8;background:#2a2d3d;border:1px solid #3a3e52;border-radius:5px;padding:5px 12px;cursor:pointer;white-space:nowrap}
button:disabled{opacity:.45;cursor:default}
button.accent{background:#2f7cf6;border-color:#2f7cf6;color:#fff}
button.update{background:#2f8f5b;border-color:#3fa06b;color:#fff}
#help,#update{display:none}
@media (max-width:900px){#title .v{display:none}#row{gap:8px;padding:0 8px}}
@media (max-width:640px){#title{display:none}}
</style></head>
<body>
<div id="row">
<div id="title"><span id="name">Loomstead</span><span class="v">)";
    // The label lands in the text of a span, where esc's three replacements are enough.
    h += esc(release_label);
    // Save and Apply start disabled until setButtons enables them. The update button disables
    // itself before it posts, so a double click sends one message, and setUpdate can enable it
    // again. setSetup hides three buttons by visibility, which keeps their place in the row but
    // does not disable them; that is why the Enter key tests setupOn as well as the Apply button.
    h += R"(</span></div>
<div id="status">Solving the open image…</div>
<div id="note"></div>
<button id="update" class="update" title="Download, verify and install the new release of Loomstead and its host plug-ins.">Install Update</button>
<button id="help" title="How the Annotations window works: editing labels, name modes, catalogues, label size, Apply, Save as and time series.">Help</button>
<button id="cancel" title="Close this window. Nothing is added to your picture.">Cancel</button>
<button id="save" disabled title="Save the picture with its labels as a JPEG, TIFF or PNG file. Your Photoshop document is not changed.">Save as…</button>
<button id="apply" class="accent" disabled title="Put the labels on your picture as a smart object layer and close this window. Double-click that layer later to come back here with your labels.">Apply to Photoshop</button>
</div>
<script>
(function(){
function post(m){ window.ipc.postMessage(JSON.stringify(m)); }
function $(id){ return document.getElementById(id); }
var setupOn = false;
window.setTitle = function(t){ var n = $('name'); n.textContent = t; n.title = t; };
window.setHelp = function(on){ $('help').style.display = on ? 'inline-block' : 'none'; };
window.setStatus = function(t){ var s = $('status'); s.textContent = t; s.title = t; };
window.setButtons = function(apply, save){ $('apply').disabled = !apply; $('save').disabled = !save; };
window.setNote = function(t){ var n = $('note'); n.textContent = t || ''; n.style.display = t ? 'block' : 'none'; };
window.setSetup = function(on){
  setupOn = !!on;
  ['cancel','save','apply'].forEach(function(id){ $(id).style.visibility = setupOn ? 'hidden' : 'visible'; });
};
window.setUpdate = function(offered, busy){
  var b = $('update'); b.style.display = offered ? 'inline-block' : 'none'; b.disabled = !!busy;
};
$('update').onclick = function(){ if (!$('update').disabled) { $('update').disabled = true; post({bar:'update'}); } };
$('help').onclick = function(){ post({bar:'help'}); };
$('cancel').onclick = function(){ post({bar:'cancel'}); };
$('save').onclick = function(){ post({bar:'save'}); };
$('apply').onclick = function(){ post({bar:'apply'}); };
document.addEventListener('keydown', function(e){
  if (e.key === 'Enter' && !$('apply').disabled && !setupOn) { e.preventDefault(); post({bar:'apply'}); }
});
})();
</script>
</body></html>
)";
    return h;
}

namespace {

// Looks at the very end of the text, so a space or line break after the dots makes it false.
bool ends_with_ellipsis(const std::string& m) { return m.ends_with("…") || m.ends_with("..."); }

}  // namespace

// The end of the message decides the kind of page. Without an ellipsis no script is written, so
// setMessage and setGauge do not exist there, and a script evaluated on the page cannot count on
// them.
std::string splash_html_sub(const std::string& release_label, const std::optional<std::string>& sub_line,
                            const std::string& message) {
    // The message block is styled pre-line, so line breaks in the message show although its text
    // is escaped.
    std::string h = R"(<!doctype html>
<html><head><meta charset="utf-8">
<style>
html,body{margin:0;height:100%;background:#14141f;color:#e8e4d8;font:15px -apple-system,system-ui,"DejaVu Sans",sans-serif}
#wrap{display:flex;flex-direction:column;align-items:center;justify-content:center;height:100%;text-align:center;padding:0 20px;box-sizing:border-box}
#t{font-size:22px;letter-spacing:.06em;margin-bottom:10px}
#t b{color:#7fe8ff;font-weight:600}
#sq{color:#7fe8ff;font-size:13px;font-weight:600;margin-bottom:8px}
#sm{color:#b8b4a8;white-space:pre-line;max-width:460px}
#track{width:280px;height:4px;background:#2a2d3d;border-radius:2px;overflow:hidden;margin:16px auto 8px}
#bb{height:4px;width:30%;background:#7fe8ff;border-radius:2px}
#bt{color:#8a8678;font-size:12px}
#sn{color:#b8b4a8;font-size:12px;min-height:16px;margin-top:4px}
#cl{display:grid;grid-template-columns:1fr 1fr;gap:2px 18px;max-width:560px;max-height:136px;overflow-y:auto;margin-top:8px;font-size:12px;text-align:left}
#cl .m{display:inline-block;width:16px}
</style></head>
<body><div id="wrap">
<div id="t">Loom<b>stead</b> )";
    h += esc(release_label);
    h += "</div>\n";
    // An empty sub-line counts as absent, so no blank block with a margin is left above the
    // message.
    if (sub_line && !sub_line->empty()) h += "<div id=\"sq\">" + esc(*sub_line) + "</div>\n";
    h += "<div id=\"sm\">" + esc(message) + "</div>\n";
    // setGauge takes the checklist as JSON text: text that does not parse, or is no array, leaves
    // the earlier list standing, while an empty array clears it. Labels are set through
    // textContent and need no escaping. The request for patience shows only when the call brings
    // no items and the percentage is at least 12 and below 95.
    if (ends_with_ellipsis(message)) {
        // Until setGauge brings a number, a block 30% wide moves 7 points a draw: at k = 10 its
        // margin is 40%, at k = 15 it is back at -25%, as 105 % 100 is 5. With a number the bar's
        // width is held between 4 and 100%, so 1% is still visible. A value that is not a number
        // returns to the moving block. The timer redraws every 250 ms, which keeps the seconds
        // counting between calls.
        h += R"(<div id="track"><div id="bb"></div></div>
<div id="bt">Working… 0 s</div>
<div id="sn"></div>
<div id="cl"></div>
<script>
(function(){
var start = Date.now(), pct = null, k = 0;
function $(id){ return document.getElementById(id); }
function draw(){
  var s = Math.floor((Date.now() - start) / 1000), bb = $('bb');
  if (pct === null || isNaN(pct)) {
    bb.style.width = '30%';
    bb.style.marginLeft = (((k * 7) % 100) - 30) + '%';
    $('bt').textContent = 'Working… ' + s + ' s';
  } else {
    bb.style.marginLeft = '0';
    bb.style.width = Math.max(4, Math.min(100, Math.round(pct))) + '%';
    $('bt').textContent = Math.round(pct) + '% — ' + s + ' s elapsed';
  }
  k++;
}
window.setMessage = function(t){ if (t) $('sm').textContent = t; };
window.setGauge = function(p, t, cl){
  pct = Number(p);
  if (t) $('sm').textContent = t;
  var items = null;
  if (cl) { try { var v = JSON.parse(cl); if (Array.isArray(v)) items = v; } catch (e) {} }
  if (items) {
    var box = $('cl');
    box.textContent = '';
    items.forEach(function(it){
      if (!it || !it.label) return;
      var row = document.createElement('div'), m = document.createElement('span'), l = document.createElement('span');
      m.className = 'm';
      if (it.done) { m.textContent = '✓'; m.style.color = '#4ade80'; l.style.color = '#d8d4c8'; l.style.fontWeight = '400'; }
      else { m.textContent = '●'; m.style.color = '#7fe8ff'; l.style.color = '#ffffff'; l.style.fontWeight = '600'; }
      l.textContent = it.label;
      row.appendChild(m); row.appendChild(l); box.appendChild(row);
    });
  }
  var none = !items || items.length === 0;
  $('sn').textContent = none && pct >= 12 && pct < 95 ? 'Please be patient — actively refining image…' : '';
  draw();
};
draw();
setInterval(draw, 250);
})();
</script>
)";
    }
    // Closes the wrap block for both kinds of page, so the gauge part above must close each
    // element it opens.
    h += "</div></body></html>\n";
    return h;
}

}  // namespace brevant::page
