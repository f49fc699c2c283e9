/*
 * Pins how free-form progress text becomes structured results. The first tests cover the small
 * parsers for stage ids, statuses, reasons and numbers. The next ones feed whole logs, one JSON
 * object per line, to outcome_records_from_log and check the summary it folds them into. The last
 * sends messages through report_stage_message and reads the accumulated state back with
 * run_outcome.
 */
#include "outcome.hpp"

#include <gtest/gtest.h>

namespace quillan::outcome {
namespace {

TEST(StageText, IdsAndSlugs) {
  struct Case {
    const char* text;
    const char* id;
  };
  // Known phrases map to fixed ids, and the wording after them can matter: "overlay written" is
  // save but "overlay drawn" is overlay. Other text becomes a lower-case slug, cut to three words
  // in "FD-ML halo-law edge-cut". Text without letters falls back to progress.
  for (const Case& c : {Case{"Bramwyn filter=R", "bramwyn"}, Case{"Gradient Correction done", "lutheva"},
                        Case{"overlays/save done", "save"}, Case{"overlay written", "save"}, Case{"overlay drawn", "overlay"},
                        Case{"runroot", "run"}, Case{"run 3", "run"}, Case{"running", "running"},
                        Case{"FD-ML stage working set: 3 planes", "fd_ml_stage"},
                        Case{"memory budget: 12.0 GB ceiling", "memory_budget"},
                        Case{"FD-ML halo-law edge-cut: 12 sources", "fd_ml_halo"}, Case{"***", "progress"},
                        Case{"   ", "progress"}, Case{"caf\u00e9 \u2014 x", "caf"}}) {
    EXPECT_EQ(canonical_stage_id(c.text), c.id) << c.text;
  }
}

TEST(StageText, StatusesAndNumbers) {
  struct Case {
    const char* text;
    const char* status;
    std::optional<std::string> reason;
  };
  // The wording decides the status: "Wrote output" is complete while "it wrote" is still running,
  // and skipped_pre_applied must not be taken for a plain skip. A warning keeps its whole text,
  // capitals included, as the reason; a bare "refused" has none.
  const Case cases[] = {
      {"Plate solve refused: scatter 37% over limit", "refused", "37% scatter"},
      {"refused reason=too_faint", "refused", "too_faint"},
      {"refused", "refused", std::nullopt},
      {"Bramwyn skipped frame 4: no pane produced a reliable colour fit (6 panes tried)", "skipped",
       "no reliable colour fit (6 panes tried); colours left as measured"},
      {"warning: low memory", "failed", "warning: low memory"},
      {"Warning: low memory", "failed", "Warning: low memory"},
      {"Wrote output", "complete", std::nullopt},
      {"it wrote", "running", std::nullopt},
      {"skipped_pre_applied", "already_applied", "already applied in Drummet"},
  };
  for (const auto& c : cases) {
    auto [status, reason] = classify_stage_status(c.text);
    EXPECT_EQ(status, c.status) << c.text;
    EXPECT_EQ(reason, c.reason) << c.text;
  }
  // The key form wins over the spoken "pane 3", so both parsers give 4; without a key, both fall
  // back to 3.
  EXPECT_EQ(parse_pane("trying pane 3 next_pane=4"), 4u);
  EXPECT_EQ(parse_next_pane("trying pane 3 next_pane=4"), 4u);
  EXPECT_EQ(parse_pane("trying pane 3"), 3u);
  EXPECT_EQ(parse_next_pane("trying pane 3"), 3u);
  // A key whose value is not a number ends the search; the later "pane 5" is not used.
  EXPECT_EQ(parse_pane("pane=x pane 5"), std::nullopt);
  EXPECT_EQ(parse_scatter_pct("scatter 12%"), 12.0);
  EXPECT_EQ(parse_scatter_pct("scatter 12.5%"), 5.0);
  // The digits must touch the percent sign, so a space between them yields no value.
  EXPECT_EQ(parse_scatter_pct("100 %"), std::nullopt);
  EXPECT_EQ(parse_panes_tried("(6 panes tried)"), 6u);
  EXPECT_EQ(value_after_key("skipped reason=low_snr, pane 3", "reason="), "low_snr");
  EXPECT_EQ(value_after_key("reason= ", "reason="), std::nullopt);
  EXPECT_EQ(member_u32(nlohmann::json("+7")), 7u);
  EXPECT_EQ(member_u32(nlohmann::json("-7")), std::nullopt);
  // 2^32 is one past the 32-bit range and must be rejected, not wrapped to 0; the next line
  // accepts the largest value that fits.
  EXPECT_EQ(member_u32(nlohmann::json(4294967296ull)), std::nullopt);
  EXPECT_EQ(member_u32(nlohmann::json(4294967295ull)), 4294967295u);
}

TEST(OutcomeLog, GradientFramesCountOnce) {
  // The first two lines name f1.fits under different directories and slash styles and count as one
  // frame; f2.fits makes two. The last line has no stage or status field, so both come from its
  // message. The line that is not JSON is passed over.
  const auto s = outcome_records_from_log(
      "{\"stage\":\"lutheva\",\"status\":\"already_applied\",\"frame\":\"/a/b/f1.fits\",\"message\":\"x\"}\n"
      "{\"stage\":\"lutheva\",\"status\":\"already_applied\",\"frame\":\"c:\\\\x\\\\f1.fits\",\"message\":\"x\"}\r\n"
      "not json\n"
      "{\"message\":\"Lutheva frame=/d/f2.fits skipped_pre_applied via graxpert\"}\n");
  EXPECT_EQ(s.already_applied, 2u);
  EXPECT_EQ(s.gradient_status, "already_applied");
  EXPECT_EQ(s.gradient_reason, "already applied in Drummet (2 subs)");
  EXPECT_EQ(s.tool, "graxpert");
}

TEST(OutcomeLog, ColourPanesFollowCandidates) {
  const auto s = outcome_records_from_log(
      "{\"message\":\"Bramwyn candidates=3,5,7 quality-ranked\"}\n"
      "{\"message\":\"Bramwyn refused pane 3: scatter 40%\"}\n"
      "{\"message\":\"Bramwyn refused pane 9 filter=G\"}\n"
      "{\"message\":\"Bramwyn skipped filter=B reason=dark\",\"status\":\"skipped\"}\n"
      "{\"message\":\"Bramwyn: no pane produced a reliable colour fit\"}\n");
  // Five lines give three records: the candidate list and the closing verdict add none. The
  // assertion stops the test before a missing record is indexed.
  ASSERT_EQ(s.records.size(), 3u);
  EXPECT_EQ(s.records[0].pane, 3u);
  // Pane 3 is the first candidate, so the next one in the list 3,5,7 is 5.
  EXPECT_EQ(s.records[0].next_pane, 5u);
  EXPECT_EQ(s.records[0].reason, "40% scatter");
  // A message that names no filter is recorded under RGB.
  EXPECT_EQ(s.records[0].filter, "RGB");
  // Pane 9 is not the candidate at the current position: the position stays, the next pane is candidate 5.
  EXPECT_EQ(s.records[1].next_pane, 5u);
  EXPECT_EQ(s.records[1].filter, "G");
  EXPECT_EQ(s.records[1].reason, "refused");
  EXPECT_EQ(s.records[2].status, "skipped");
  EXPECT_EQ(s.records[2].reason, "dark");
  EXPECT_EQ(s.colour_status, "skipped");
  // Panes 3 and 9 were refused; neither the three listed candidates nor the skipped filter B set
  // this count.
  EXPECT_EQ(s.panes_tried, 2u);
  EXPECT_TRUE(s.unreliable);

  const auto applied = outcome_records_from_log("{\"message\":\"Bramwyn filter=RGB mode=pane-fit exit=0\"}");
  EXPECT_EQ(applied.colour_status, "applied");
  EXPECT_EQ(applied.mode, "auto");
}

TEST(OutcomeLog, StageMessagesUpdateRunOutcome) {
  // The outcome accumulates across the process, so counts are checked as differences from this
  // copy; absolute values would depend on which tests ran earlier.
  const auto before = run_outcome();
  report_stage_message("Farrowdeep Lutheva applied to frame");
  report_stage_message("Lutheva failed: no gradient");
  report_stage_message("Bramwyn refused pane 2: scatter 12%");
  const auto after = run_outcome();
  EXPECT_EQ(after.applied, before.applied + 1);
  EXPECT_EQ(after.failed, before.failed + 1);
  // The later gradient message wins: applied is still counted, but the status ends as failed.
  EXPECT_EQ(after.gradient_status, "failed");
  EXPECT_EQ(after.gradient_reason, "Lutheva failed: no gradient");
  ASSERT_EQ(after.records.size(), before.records.size() + 1);
  EXPECT_EQ(after.records.back().pane, 2u);
  EXPECT_EQ(after.panes_tried, before.panes_tried + 1);
}

}  // namespace
}  // namespace quillan::outcome
