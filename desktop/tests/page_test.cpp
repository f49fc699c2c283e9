#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "page.hpp"

using namespace brevant;
namespace fs = std::filesystem;

namespace {

struct Page : ::testing::Test, fixture::HomeAndJob {
    // secret.txt lies outside the job folder. escape.txt and up are links that lead out, while
    // inside is a link whose target stays within, so the tests tell a link that leaves from one
    // that does not.
    void SetUp() override {
        fs::create_directories(job_dir / "sub");
        fixture::write_file(job_dir / "preview.html", "<html>report</html>");
        fixture::write_file(job_dir / "field-online.json", "{\"counts\":{}}");
        // The length is given because the text holds a zero byte, at which a plain C string would
        // end after four.
        fixture::write_file(job_dir / "sub" / "a b.PNG", std::string("\x89PNG\0\1", 6));
        fixture::write_file(job_dir / "data", "x");
        fixture::write_file(tmp / "secret.txt", "outside");
        fs::create_symlink(tmp / "secret.txt", job_dir / "escape.txt");
        fs::create_directory_symlink(tmp.path(), job_dir / "up");
        fs::create_symlink(job_dir / "data", job_dir / "inside");
    }
};

}  // namespace

TEST_F(Page, SkySchemeServesOnlyTheJobFolder) {
    // Query and fragment are cut, extra leading slashes dropped and percent codes decoded, and
    // dots or slashes written as codes must not lead out either. A folder, even the job folder
    // itself, is answered 404 like a missing file.
    const struct {
        const char* url;
        int status;
        const char* type;
        std::size_t length;
    } cases[] = {
        {"sky://localhost/preview.html", 200, "text/html; charset=utf-8", 19},
        {"sky://localhost/preview.html?v=2#top", 200, "text/html; charset=utf-8", 19},
        {"sky://localhost///field-online.json", 200, "application/json", 13},
        {"sky://localhost/sub/a%20b.PNG", 200, "image/png", 6},
        {"sky://localhost/data", 200, "application/octet-stream", 1},
        {"sky://localhost/../secret.txt", 404, nullptr, 0},
        {"sky://localhost/sub/%2E%2E/%2e%2e/secret.txt", 404, nullptr, 0},
        {"sky://localhost/sub\\..\\..\\secret.txt", 404, nullptr, 0},
        {"sky://localhost/%2Fetc%2Fpasswd", 404, nullptr, 0},
        {"sky://localhost/escape.txt", 404, nullptr, 0},
        {"sky://localhost/up/secret.txt", 404, nullptr, 0},
        {"sky://localhost/inside", 200, "application/octet-stream", 1},
        {"sky://localhost/sub", 404, nullptr, 0},
        {"sky://localhost/", 404, nullptr, 0},
        {"sky://localhost/missing.json", 404, nullptr, 0},
    };
    for (const auto& c : cases) {
        const auto r = page::sky_response(job_dir, c.url);
        EXPECT_EQ(r.status, c.status) << c.url;
        if (c.status != 200) {
            // A refusal carries no headers or body, and its row has no type to compare, so the
            // rest is skipped.
            EXPECT_TRUE(r.headers.empty() && r.body.empty()) << c.url;
            continue;
        }
        ASSERT_EQ(r.headers.size(), 4u);
        EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", c.type})) << c.url;
        EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Content-Length", std::to_string(c.length)}));
        EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
        EXPECT_EQ(r.headers[3], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
        EXPECT_EQ(r.body.size(), c.length);
    }
}

TEST_F(Page, TextHelpers) {
    // A % without two hex digits stays as it is and decoding goes on after it: %zz%41 gives %zzA.
    // A plus is no space, and the byte FF, which is not valid UTF-8, becomes the replacement
    // character.
    const struct {
        const char* in;
        std::string out;
    } decode[] = {
        {"a%20b%2fc", "a b/c"}, {"100%", "100%"}, {"%4", "%4"}, {"%zz%41", "%zzA"},
        {"a+b", "a+b"},         {"%C3%A9", "é"},  {"%FF", "\xEF\xBF\xBD"},
    };
    for (const auto& c : decode) EXPECT_EQ(page::percent_decode(c.in), c.out) << c.in;

    // The text after the dot decides, in upper or lower case; json without a dot counts as an
    // extension, and an empty or unlisted one gives application/octet-stream.
    const struct {
        const char* path;
        const char* type;
    } types[] = {
        {"a.HTM", "text/html; charset=utf-8"}, {"x.js", "text/javascript; charset=utf-8"}, {"s.css", "text/css"},
        {"p.jpeg", "image/jpeg"},   {"i.svg", "image/svg+xml"}, {"f.woff2", "font/woff2"}, {"f.ttf", "font/ttf"},
        {"trailing.", "application/octet-stream"},              {"json", "application/json"},
        {"x.tif", "application/octet-stream"},
    };
    for (const auto& t : types) EXPECT_EQ(page::mime(t.path), t.type) << t.path;

    EXPECT_EQ(page::url_path("sky://localhost"), "/");
    EXPECT_EQ(page::url_path("sky://localhost?x"), "/");
    EXPECT_EQ(page::url_path("sky://localhost/a/b?c"), "/a/b");
}

TEST_F(Page, ReportStartUpScripts) {
    const Job job = Job::open(job_dir);
    auto s = page::preview_scripts(job, "1.4.2 · b0064");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_TRUE(s[0].starts_with("window.__skyVersion = \"1.4.2 · b0064\";\n\n"));
    EXPECT_NE(s[0].find("window.__ondrelleOnline = {hecate:true,"), std::string::npos);
    EXPECT_NE(s[0].find("qso:false,v:8};"), std::string::npos);
    EXPECT_NE(s[0].find("window.__ondrelleMag = {};"), std::string::npos);
    EXPECT_NE(s[0].find("window.__skyTemplateSaved = null;"), std::string::npos);
    EXPECT_NE(s[0].find("window.__ondrelleJobOnline = {twomass:false};"), std::string::npos);

    // The calls below pick these files up. The catalogue choice is parsed and written anew, so its
    // spaces go, while the template goes in as it was written; one that does not parse becomes
    // null.
    fixture::write_file(job.file("online-catalogs.json"), R"({"gaia": true, "v": 8})");
    fixture::write_file(job.file("job.json"), R"({"source":"uxp","online":{"gaia":true}})");
    fs::create_directories(tmp / "home/.local/share/Ondrelle");
    fixture::write_file(tmp / "home/.local/share/Ondrelle/sky-template.json", "{\"theme\": \"red\"}");
    s = page::preview_scripts(Job::open(job_dir), "x");
    EXPECT_NE(s[0].find("window.__ondrelleOnline = {\"gaia\":true,\"v\":8};"), std::string::npos);
    EXPECT_NE(s[0].find("window.__skyTemplateSaved = {\"theme\": \"red\"};"), std::string::npos);
    EXPECT_NE(s[0].find("window.__ondrelleJobOnline = {\"gaia\":true};"), std::string::npos);
    fixture::write_file(tmp / "home/.local/share/Ondrelle/sky-template.json", "{broken");
    EXPECT_NE(page::preview_scripts(job, "x")[0].find("window.__skyTemplateSaved = null;"), std::string::npos);
}

TEST_F(Page, FieldCatalogueIsDataNotCode) {
    // The resource's placeholder is filled with the parsed list written anew,
    // so nothing a script wrote into the file runs as page code.
    const std::string script = "var a = __PAYLOAD__, b = __PAYLOAD__;";
    EXPECT_EQ(page::fill_field_catalog(script, job_dir), "var a = [], b = [];");
    fixture::write_file(job_dir / "field-dsos.json", "[{\"n\": \"M 42\", \"x\": 1}]");
    EXPECT_EQ(page::fill_field_catalog(script, job_dir),
              "var a = [{\"n\":\"M 42\",\"x\":1}], b = [{\"n\":\"M 42\",\"x\":1}];");
    // An array with code behind it, an object and bare code: none is a lone JSON array, so the
    // list stays empty.
    for (const char* planted : {"[1]; alert(1); //", "{\"n\": 1}", "alert(1)"}) {
        fixture::write_file(job_dir / "field-dsos.json", planted);
        EXPECT_EQ(page::fill_field_catalog(script, job_dir), "var a = [], b = [];") << planted;
    }
}

TEST_F(Page, AppPages) {
    const std::string bar = page::bar_html("1.4 <b>");
    EXPECT_NE(bar.find("<span class=\"v\">1.4 &lt;b&gt;</span>"), std::string::npos);
    for (const char* needle : {">Apply to Photoshop<", "<div id=\"note\"></div>", "</style>",
                               "Put the labels on your picture as a smart object layer and close this window. "
                               "Double-click that layer later to come back here with your labels."})
        EXPECT_NE(bar.find(needle), std::string::npos) << needle;

    // An ellipsis in the message, as one character or as three dots, brings the bb element; the
    // finished message has none. An empty step leaves out the sq element.
    EXPECT_NE(page::splash_html_sub("1.4", std::nullopt, "Solving…").find("id=\"bb\""), std::string::npos);
    EXPECT_NE(page::splash_html_sub("1.4", std::nullopt, "Solving...").find("id=\"bb\""), std::string::npos);
    const std::string done = page::splash_html_sub("1.4", "Step 2", "Done. <ok>");
    EXPECT_EQ(done.find("id=\"bb\""), std::string::npos);
    EXPECT_NE(done.find("<div id=\"sq\">Step 2</div>"), std::string::npos);
    EXPECT_NE(done.find("<div id=\"sm\">Done. &lt;ok&gt;</div>"), std::string::npos);
    EXPECT_EQ(page::splash_html_sub("1.4", "", "x").find("id=\"sq\""), std::string::npos);

    const std::string bridge = page::bridge_script();
    // m is turned into JSON text first, so objects cross the bridge as strings.
    EXPECT_NE(bridge.find("window.__skyHostBridge = { postMessage: function (m) { "
                          "window.ipc.postMessage(JSON.stringify(m)); } };"),
              std::string::npos);
    EXPECT_NE(bridge.find("skyHide"), std::string::npos);
}
