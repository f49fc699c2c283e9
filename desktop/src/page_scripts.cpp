// The scripts that the app runs in the solver's report, and the page bridge.
#include "page.hpp"

#include "paths.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace brevant::page {

namespace fs = std::filesystem;

namespace {

// Replaces in place, left to right. The position moves past the inserted text, so a replacement
// that contains the placeholder is not expanded again. The placeholder must not be empty, or the
// search would match at every position and never finish.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

constexpr const char* kDefaultTicks =
    "window.__ondrelleOnline = {hecate:true,gcvs:false,glade:false,ned:false,gaia:false,simbad:false,apass:false,"
    "twomass:false,leda:false,arp:true,sharpless:true,vdb:true,lbn:false,ldn:false,barnard:true,ocl:false,ced:false,"
    "m31gc:false,abell_pn:false,abell_gc:false,hickson:false,pk:false,rcw:false,mwgc:false,hh:false,wds:false,"
    "qso:false,v:8};";

std::string ticks_statement(const Job& job) {
    // The first path that yields JSON wins, so the order from settings_paths is the order of
    // precedence. The built-in ticks serve only when none does.
    for (const auto& p : job.settings_paths("online-catalogs.json"))
        if (auto v = job::read_json(p)) return "window.__ondrelleOnline = " + job::compact(*v) + ";";
    return kDefaultTicks;
}

std::string template_statement() {
    const fs::path p = paths::support_dir() / "sky-template.json";
    if (auto t = job::read_text(p); t && text::is_utf8(*t)) {
        // The file's own text goes into the script unparsed, so it has to be a complete JSON
        // value. Anything else would break the whole startup script, and null is assigned instead.
        if (Json::accept(*t)) return "window.__skyTemplateSaved = " + *t + ";";
    }
    return "window.__skyTemplateSaved = null;";
}

std::string job_online_statement(const Job& job) {
    if (job.data.is_object()) {
        const auto it = job.data.find("online");
        if (it != job.data.end() && it->is_object()) return "window.__ondrelleJobOnline = " + job::compact(*it) + ";";
    }
    return "window.__ondrelleJobOnline = {twomass:false};";
}

}  // namespace

// A missing or unreadable resource becomes a statement that does nothing, so the scripts joined
// around it still parse.
std::string script_resource(std::string_view name) {
    const auto p = paths::resource(name);
    if (!p) return "void 0;";
    auto t = job::read_text(*p);
    if (!t) return "void 0;";
    return text::utf8_lossy(*t);
}

// Returns two scripts: the joined startup script, then the field catalogue. In the first, the
// window assignments precede the two resource scripts, so those globals are set by the time the
// resources run.
std::vector<std::string> preview_scripts(const Job& job, const std::string& release_label) {
    const std::string parts[] = {
        "window.__skyVersion = " + js_string(release_label) + ";\n",
        ticks_statement(job),
        job.catalog_ui_js(),
        template_statement(),
        job_online_statement(job),
        script_resource("strip-ui.js"),
        script_resource("sky-templates.js"),
    };
    std::string startup;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        // A newline between parts keeps a closing line comment in one from swallowing the start of
        // the next.
        if (i) startup += '\n';
        startup += parts[i];
    }
    return {startup, field_catalog_js(job.dir)};
}

// The payload stays an empty array unless the file holds an array; an object, for instance, is
// ignored.
std::string fill_field_catalog(std::string script, const fs::path& job_dir) {
    std::string payload = "[]";
    if (auto v = job::read_json(job_dir / "field-dsos.json"); v && v->is_array()) payload = job::compact(*v);
    replace_all(script, "__PAYLOAD__", payload);
    return script;
}

std::string field_catalog_js(const fs::path& job_dir) {
    return fill_field_catalog(script_resource("inject-field.js"), job_dir);
}

std::string online_stars_js(const fs::path& job_dir) {
    std::string js = script_resource("inject-stars.js");
    replace_all(js, "__GAIA__", Job::json_literal(job_dir, "field-gaia.json", {"g", "v"}));
    replace_all(js, "__APASS__", Job::json_literal(job_dir, "field-apass.json", {"v"}));
    replace_all(js, "__TWOMASS__", Job::json_literal(job_dir, "field-twomass.json", {"j"}));
    return js;
}

// The post text becomes the body of postMessage, so it must be JavaScript that sends the parameter
// m. On preview.html the script also hides the body behind a notice, in a style element that can
// be found by its id. The ellipsis is escaped for three readers: four backslashes here give two in
// the JavaScript string and one in the CSS, where \2026 is the character.
std::string bridge_script(std::string_view post) {
    std::string s = "(function(){\n"
                    "window.__skyHostBridge = { postMessage: function (m) { ";
    s += post;
    s += "; } };\n"
         "if (location.pathname.indexOf('preview.html') >= 0 && document.documentElement) {\n"
         "  var st = document.createElement('style');\n"
         "  st.id = 'skyHide';\n"
         "  st.textContent = 'html{background:#14141f!important}body{visibility:hidden!important}'\n"
         "    + 'html::after{content:\"Preparing the annotation\\\\2026\";position:fixed;left:0;right:0;top:48%;'\n"
         "    + 'text-align:center;color:#b8b4a8;font:15px -apple-system,system-ui,sans-serif;visibility:visible}';\n"
         "  document.documentElement.appendChild(st);\n"
         "}\n"
         "})();\n";
    return s;
}

}  // namespace brevant::page
