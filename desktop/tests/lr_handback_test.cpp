// The Lightroom hand-back: apply.json's forms and the names of the pictures
// written beside their sources.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixtures.hpp"
#include "lr_app/handback.hpp"

using namespace brevant;
using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

// A failed read becomes a null Json, so the comparison that follows reports a mismatch instead of
// the test ending in an exception.
Json read(const fs::path& p) { return job::read_json(p).value_or(Json()); }

}  // namespace

TEST(LrHandback, OutputNameFollowsTheRequest) {
    TempDir tmp;
    const fs::path photos = tmp / "photos";
    fs::create_directories(photos);
    // Only this name is taken, so only the "taken.tif" row has to move on to "-2". M31.tif itself
    // is not made: the name comes from the path's text and does not need the source to exist.
    fixture::write_file(photos / "taken-QY-Rounded.tif", "x");
    const std::string m31 = (photos / "M31.tif").string();
    struct Case {
        const char* why;
        Json request;
        const char* label;
        fs::path want;
        // True on the rows where the name is made up beside the source. It is false where the
        // request's own path is kept or the job folder supplies the file.
        bool free;
    } cases[] = {
        {"own output path kept", {{"output_path", "/x/out.tif"}, {"source_path", m31}}, "Rounded", "/x/out.tif", false},
        {"empty output path: beside the source", {{"output_path", ""}, {"source_path", m31}}, "Rounded",
         photos / "M31-QY-Rounded.tif", true},
        {"the source itself: beside it", {{"output_path", m31}, {"source_path", m31}}, "Rounded",
         photos / "M31-QY-Rounded.tif", true},
        {"the source itself, edit_in not true", {{"output_path", m31}, {"source_path", m31}, {"edit_in", "yes"}},
         "Rounded", photos / "M31-QY-Rounded.tif", true},
        {"the external editor's copy: in place", {{"output_path", m31}, {"source_path", m31}, {"edit_in", true}},
         "Rounded", m31, false},
        {"taken name: the next number", {{"source_path", (photos / "taken.tif").string()}}, "Rounded",
         photos / "taken-QY-Rounded-2.tif", true},
        {"only the last extension goes", {{"source_path", (photos / "M31.final.tif").string()}}, "Edited",
         photos / "M31.final-QY-Edited.tif", true},
        {"neither member: the job folder", Json::object(), "Denoised", tmp / "job" / "output-Denoised.tif", false},
        {"a number is no path", {{"output_path", 5}, {"source_path", nullptr}}, "Annotated",
         tmp / "job" / "output-Annotated.tif", false},
        {"bare file name stays bare", {{"source_path", "M31.tif"}}, "Edited", "M31-QY-Edited.tif", true},
        {"no stem: the product name", {{"source_path", (photos / ".tif").string() + "/"}}, "Edited",
         photos / ".tif" / "Loomstead-QY-Edited.tif", true},
    };
    // In the last row the source ends in a slash, so its file name is empty: the folder is
    // "photos/.tif" and the product name takes the place of the stem. "M31.final.tif" has the stem
    // "M31.final" and keeps that dot.
    for (const auto& c : cases) {
        const auto got = lr_app::request_output_path(tmp / "job", c.request, c.label);
        ASSERT_TRUE(got) << c.why << ": " << got.error();
        EXPECT_EQ(got->path, c.want) << c.why;
        EXPECT_EQ(got->free.has_value(), c.free) << c.why;
    }
}

TEST(LrHandback, TheLastFreeNameIs999AndThenThereIsNone) {
    TempDir tmp;
    const fs::path source = tmp / "M31.tif";
    fixture::write_file(tmp / "M31-QY-Edited.tif", "");
    // The plain name counts as the first and numbering starts at 2, so these files and the one
    // above take 998 names and leave only "-999".
    for (int n = 2; n <= 998; ++n) fixture::write_file(tmp / fmt::format("M31-QY-Edited-{}.tif", n), "");
    EXPECT_EQ(lr_app::unique_edit_output_path(source, "Edited").value(), tmp / "M31-QY-Edited-999.tif");
    // A dangling link holds its name too.
    fs::create_symlink(tmp / "nowhere", tmp / "M31-QY-Edited-999.tif");
    // A check that follows links, as fs::exists does, would see nothing at the link's target and
    // call the name free. The search has to look at the link itself to end in this error.
    const auto none = lr_app::unique_edit_output_path(source, "Edited");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no free output name beside " + source.string());
}

TEST(LrHandback, ApplySuccessForm) {
    TempDir tmp;
    lr_app::write_lr_apply_ok(tmp.path(), "/p/M31-QY-Rounded.tif", fs::path("/j/lr-metadata.json"),
                              lr_app::build_lr_apply_extra("Round Stars", 6000, 4000, 144000000, Json{{"ok", true}}));
    // The whole text is compared, which fixes the two-space indent, the order of the members and
    // the missing newline at the end. The extra members follow the three fixed ones, with
    // output_bytes before width and height although the call takes it after them.
    EXPECT_EQ(fixture::read_file(tmp / "apply.json"),
              "{\n  \"status\": \"ok\",\n  \"output_path\": \"/p/M31-QY-Rounded.tif\",\n"
              "  \"metadata_path\": \"/j/lr-metadata.json\",\n  \"tool_label\": \"Round Stars\",\n"
              "  \"output_bytes\": 144000000,\n  \"width\": 6000,\n  \"height\": 4000,\n"
              "  \"result\": {\n    \"ok\": true\n  }\n}");

    struct Case {
        const char* why;
        std::optional<fs::path> metadata;
        Json extra;
        Json want;
    } cases[] = {
        {"no metadata path: null; null extra merges nothing", std::nullopt, nullptr,
         {{"status", "ok"}, {"output_path", ""}, {"metadata_path", nullptr}}},
        {"an extra status replaces the first member in place", std::nullopt,
         {{"status", "partial"}, {"plate_solved", false}},
         {{"status", "partial"}, {"output_path", ""}, {"metadata_path", nullptr}, {"plate_solved", false}}},
        {"an array extra is ignored", fs::path("m.json"), Json::array({1, 2}),
         {{"status", "ok"}, {"output_path", ""}, {"metadata_path", "m.json"}}},
    };
    // Every row writes over the same apply.json, so members of the row before must be gone: the
    // file is replaced, not merged into.
    for (const auto& c : cases) {
        lr_app::write_lr_apply_ok(tmp.path(), "", c.metadata, c.extra);
        // The compact text keeps the order of the members, so it also shows that a replaced
        // "status" stays in first place.
        EXPECT_EQ(job::compact(read(tmp / "apply.json")), job::compact(c.want)) << c.why;
    }
}

TEST(LrHandback, ApplyErrorFormHasTheCodeOnlyWhenGiven) {
    TempDir tmp;
    lr_app::write_lr_apply_err(tmp.path(), "Unsupported headless mode: Annotate", std::nullopt);
    EXPECT_EQ(fixture::read_file(tmp / "apply.json"),
              "{\n  \"status\": \"error\",\n  \"error\": \"Unsupported headless mode: Annotate\"\n}");
    lr_app::write_lr_apply_err(tmp.path(), "Cancelled by user.", "cancelled");
    EXPECT_EQ(job::compact(read(tmp / "apply.json")),
              R"({"status":"error","error":"Cancelled by user.","code":"cancelled"})");
}

TEST(LrHandback, ExtraCarriesTheFirstImportWarningThatApplies) {
    struct Case {
        std::uint32_t w, h;
        std::uint64_t bytes;
        const char* want;  // a piece of the warning; nullptr: none
    } cases[] = {
        {6000, 4000, 144'000'000, nullptr},
        {70000, 1000, 420'000'000, "is 70000x1000 px, which exceeds Adobe Lightroom Classic's 65000 px maximum"},
        {30000, 20000, 3'600'000'000ull, "(600.0 MP), which exceeds Adobe Lightroom Classic's 512 MP limit"},
        {20000, 20000, 4'294'967'296ull, "is 4.00 GB (20000x20000 px)"},
    };
    // Each row with a warning goes over one limit and stays below the other two. 70000x1000 is
    // only 70 MP, 30000x20000 is 600 MP with sides under 65000 px, and 20000x20000 is 400 MP but
    // its 4294967296 bytes are 4 x 2^30, shown as 4.00 GB.
    for (const auto& c : cases) {
        const Json extra = lr_app::build_lr_apply_extra("Annotate Sky", c.w, c.h, c.bytes, std::nullopt);
        EXPECT_FALSE(extra.contains("result"));
        if (!c.want) {
            EXPECT_FALSE(extra.contains("warning")) << c.w;
            continue;
        }
        ASSERT_TRUE(extra.contains("warning")) << c.w;
        EXPECT_NE(extra["warning"].get<std::string>().find(c.want), std::string::npos) << extra["warning"];
        // Counted from 0, the warning is member 4, straight after tool_label, output_bytes, width
        // and height.
        EXPECT_EQ(std::next(extra.begin(), 4).key(), "warning");
    }
}

TEST(LrHandback, AFreeNameTakenMeanwhileIsNeverReplaced) {
    TempDir tmp;
    const auto name = lr_app::request_output_path(tmp / "job", {{"source_path", (tmp / "M31.tif").string()}}, "Edited");
    ASSERT_TRUE(name && name->free);
    // Another program takes the chosen name while the picture is written.
    const auto placed = lr_app::write_output(*name, [&](const fs::path& p) -> std::expected<void, std::string> {
        EXPECT_NE(p, name->path);
        fixture::write_file(name->path, "someone else's");
        fixture::write_file(p, "picture");
        return {};
    });
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, tmp / "M31-QY-Edited-2.tif");
    EXPECT_EQ(fixture::read_file(name->path), "someone else's");
    EXPECT_EQ(fixture::read_file(*placed), "picture");

    // A failed writer leaves nothing behind; a name of the request itself is replaced.
    const auto failed = lr_app::write_output(*name, [](const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected("disk full");
    });
    EXPECT_EQ(failed.error(), "disk full");
    // The writer's error names the picture the user asked for, not its temporary file.
    const auto full = lr_app::write_output(*name, [](const fs::path& p) -> std::expected<void, std::string> {
        return std::unexpected(p.string() + ": cannot write");
    });
    EXPECT_EQ(full.error(), name->path.string() + ": cannot write");
    fixture::write_file(tmp / "own.tif", "old");
    // With no `free` value the path is the request's own choice, so the existing file is replaced
    // and no numbered name is tried.
    const auto own = lr_app::write_output({tmp / "own.tif", std::nullopt}, [](const fs::path& p) {
        fixture::write_file(p, "new");
        return std::expected<void, std::string>{};
    });
    EXPECT_EQ(own.value(), tmp / "own.tif");
    EXPECT_EQ(fixture::read_file(tmp / "own.tif"), "new");
    std::vector<std::string> left;
    // The listing shows that neither the failed writers nor the successful ones left a temporary
    // file. It is sorted because directory order is unspecified, and "-2.tif" comes before ".tif"
    // because '-' sorts below '.'.
    for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"M31-QY-Edited-2.tif", "M31-QY-Edited.tif", "own.tif"}));
}
