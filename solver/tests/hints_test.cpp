/*
 * Tests how hints from several sources are gathered, merged, applied to the solver parameters and
 * reported. Gathering returns a list of records in order of priority, merging reduces it to one,
 * and applying fills only what the command line left open. A scripted source stands in for the
 * real lookups and counts its calls, so the tests can also prove that a source was not asked.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "hints.hpp"

using namespace sorvenna;
using solver::SolveHints;

namespace {

// Returns the preset records whatever the arguments are. The counters add up over a whole test
// unless it resets them.
struct ScriptedSources : HintSources {
    SolveHints target, file, exif;
    int target_calls = 0, file_calls = 0, exif_calls = 0;
    SolveHints target_hint(const std::string&, double) override { ++target_calls; return target; }
    SolveHints file_hints(const std::string&, std::size_t, std::size_t) override { ++file_calls; return file; }
    SolveHints exif_hints(const std::string&, std::size_t, std::size_t) override { ++exif_calls; return exif; }
};

// The note identifies the record, so a test can tell which source a result came from.
SolveHints position(double ra, double dec, double r, std::string note) {
    SolveHints h;
    h.ra_deg = ra, h.dec_deg = dec, h.radius_deg = r;
    h.used.push_back(std::move(note));
    return h;
}

}  // namespace

TEST(MergeHints, FirstOfEachKindWinsAndNotesAreKept) {
    SolveHints a = position(10, 20, 3, "a");
    a.scale_min_aspp = 2.0;  // scale maximum left open: the pair travels as it is
    a.warnings = {"wa"};
    SolveHints b = position(30, 40, 5, "b");
    b.scale_min_aspp = 1.0, b.scale_max_aspp = 3.0, b.epoch_jyear = 2020;
    SolveHints c;
    c.epoch_jyear = 2024;
    c.warnings = {"wc"};
    // List order is priority. The position comes from a; so does the scale, whose open maximum
    // stays 0 and is not filled with b's 3.0. a has no epoch, so b's 2020 wins over c's 2024.
    const SolveHints m = merge_hints({a, b, c});
    EXPECT_EQ(m.ra_deg, 10);
    EXPECT_EQ(m.radius_deg, 3);
    EXPECT_EQ(m.scale_min_aspp, 2.0);
    EXPECT_EQ(m.scale_max_aspp, 0.0);
    EXPECT_EQ(m.epoch_jyear, 2020);
    // c gave no note, yet its warning is kept below.
    EXPECT_EQ(m.used, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.warnings, (std::vector<std::string>{"wa", "wc"}));
}

TEST(ApplyHints, CommandLineWinsAndEpochAloneIsNotMetadata) {
    solver::SolveParams cli;
    cli.hint_ra_deg = 1, cli.hint_dec_deg = 2, cli.hint_radius_deg = 2;
    SolveHints meta = position(100, 50, 4, "m");
    // An epoch of zero counts as none, so the position is all this record offers.
    meta.epoch_jyear = 0;
    auto r = apply_hints(cli, meta);
    EXPECT_EQ(r.params.hint_ra_deg, 1);
    // The only hint on offer lost to the command line, so nothing from the metadata was applied.
    EXPECT_FALSE(r.metadata_applied);

    SolveHints epoch_only;
    epoch_only.epoch_jyear = 2024.5;
    r = apply_hints(solver::SolveParams{}, epoch_only);
    EXPECT_EQ(r.params.epoch_jyear, 2024.5);
    EXPECT_FALSE(r.metadata_applied);

    SolveHints scale;
    scale.scale_min_aspp = 1.5, scale.scale_max_aspp = 2.5;
    // The command line sets a position but no scale, so the scale is filled in and this time
    // counts as metadata.
    r = apply_hints(cli, scale);
    EXPECT_EQ(r.params.scale_min_aspp, 1.5);
    EXPECT_EQ(r.params.scale_max_aspp, 2.5);
    EXPECT_TRUE(r.metadata_applied);
}

TEST(GatherHints, SourcesByMode) {
    ScriptedSources src;
    src.target = position(83.633, 22.014, 6, "target");
    src.file = position(1, 2, 3, "file");
    std::optional<std::string> pic = "p.fits";

    Args a;
    // Every kind of hint is asked for as well, to show that a blind solve overrides them all and
    // consults no source.
    a.force_blind = a.solver2 = a.exif_hints = true;
    a.target = "M1";
    a.advisory_epoch = 2024;
    auto g = gather_hints(a, pic, 10, 10, src);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->records.empty());
    EXPECT_EQ(src.target_calls + src.file_calls + src.exif_calls, 0);

    a.force_blind = false;
    g = gather_hints(a, pic, 10, 10, src);
    ASSERT_TRUE(g);
    // The size must be asserted before the records are indexed. Their order matters, since the
    // merge further down takes the target's position over the file's.
    ASSERT_EQ(g->records.size(), 3u);  // target, file, advisory
    EXPECT_EQ(g->records[0].used[0], "target");
    EXPECT_EQ(g->records[1].used[0], "file");
    EXPECT_EQ(g->records[2].used[0], "advisory epoch 2024.0000");
    ASSERT_TRUE(g->target);
    // Although EXIF hints are switched on, this mode reads the picture through the file hints
    // instead.
    EXPECT_EQ(src.exif_calls, 0);
    EXPECT_EQ(merge_hints(g->records).ra_deg, 83.633);

    // Star list: no file hints; a blank target is no target.
    a.target = "  \t";
    g = gather_hints(a, std::nullopt, 10, 10, src);
    ASSERT_TRUE(g);
    // The one record left is the advisory epoch, still set from above. The scripted target would
    // have given a position had it been asked.
    EXPECT_EQ(g->records.size(), 1u);
    EXPECT_FALSE(g->target);

    // Without --solver2: EXIF only with --exif-hints and a picture; the target is not consulted.
    Args b;
    b.exif_hints = true;
    b.target = "M1";
    b.advisory_scale_min = 1.2;  // without a maximum: no advisory scale
    // Earlier calls raised this counter. The EXIF counter needs no reset, as it is expected to be
    // 1 over the whole test.
    src.target_calls = 0;
    g = gather_hints(b, pic, 10, 10, src);
    ASSERT_TRUE(g);
    // This is the EXIF record, kept even though the scripted source left it empty.
    EXPECT_EQ(g->records.size(), 1u);
    EXPECT_EQ(src.exif_calls, 1);
    EXPECT_EQ(src.target_calls, 0);

    b.advisory_scale_max = 2.0;
    b.advisory_epoch = 2024.5;
    const auto adv = advisory_hints(b);
    ASSERT_TRUE(adv);
    // Scale and epoch share one record but leave a note each, with three decimals for the scale
    // and four for the epoch.
    EXPECT_EQ(adv->used, (std::vector<std::string>{"advisory scale 1.200-2.000 arcsec/px", "advisory epoch 2024.5000"}));
}

TEST(GatherHints, TargetThatNamesNothingStopsTheRun) {
    ScriptedSources src;
    // The source answers with a warning and no position, which makes gathering fail instead of
    // going on without the target.
    src.target.warnings = {"Target hint is neither ..."};
    Args a;
    a.solver2 = true;
    a.target = " Nowhere ";
    const auto g = gather_hints(a, std::nullopt, 10, 10, src);
    ASSERT_FALSE(g);
    // The message quotes the target as typed, outer spaces included.
    EXPECT_EQ(g.error(),
              "Target object ' Nowhere ' was not found. Correct the hint, use a catalog name such as M20 or Trifid, or "
              "enable Force blind solve.");
}

TEST(ReportHints, VerboseLines) {
    Args a;
    a.verbose = a.solver2 = true;
    SolveHints m;
    m.warnings = {"w1"};
    std::ostringstream err;
    report_hints(a, m, err);
    // Warnings are printed even when no hint was useful.
    EXPECT_EQ(err.str(), "solver2: no useful metadata hints found\nsolver2 metadata warning: w1\n");
    m.used = {"u1"};
    // Empties the stream so that the next comparison sees only the lines of its own call.
    err.str("");
    report_hints(a, m, err);
    EXPECT_EQ(err.str(), "solver2 metadata: u1\nsolver2 metadata warning: w1\n");
    a.force_blind = true;
    err.str("");
    report_hints(a, std::nullopt, err);
    EXPECT_EQ(err.str(), "solver2: force blind solve; metadata ignored\n");
    // Verbose and blind are still set here, so this shows that without solver2 nothing is printed
    // at all.
    a.solver2 = false;
    err.str("");
    report_hints(a, m, err);
    EXPECT_EQ(err.str(), "");
}
