/*
 * Checks the rewriting of progress texts, the timestamp helpers and the progress sink with its
 * abort files. The sink tests open the sink on a pipe or with no descriptor, send events through
 * write_progress, and then read back the JSON records, the human log, the abort log and the
 * ledger. The sink is shared by the whole process, so it has to be closed before another test
 * opens it. The fixture's TearDown closes it even when an assertion ends a test early.
 */
#include "progress.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "outcome.hpp"
#include "test_dir.hpp"

namespace quillan::progress {
namespace {

TEST(ProgressText, Vocabulary) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Words are replaced as a whole, so "resolved" stays and "replate solve" keeps its "replate".
  // Capitals in the input do not carry over as such: "SOLVED" at the start of the text becomes
  // "Analyzed", but "job SOLVED" becomes "job analyzed".
  for (const Case& c : {Case{"plate-solving failed", "analyzing images failed"}, Case{"Plate solve", "Image analysis"},
                        Case{"replate solve", "replate image analysis"}, Case{"plate solver's", "plate analyzer's"},
                        Case{"job SOLVED", "job analyzed"}, Case{"SOLVED", "Analyzed"},
                        Case{"sorvenna: astrometry", "drummet: image analysis"}, Case{"resolved", "resolved"}}) {
    EXPECT_EQ(rewrite_progress_text(c.in), c.out) << c.in;
  }
}

TEST(ProgressText, TimeStamps) {
  auto now = local_timestamp();
  ASSERT_TRUE(now) << now.error();
  // Four digits of year, five fields of two digits and five dashes make 19 characters.
  EXPECT_EQ(now->size(), 19u);
  // Surrounding blanks and the newline are trimmed before the check. A month of one digit is
  // refused, because the fields have a fixed width.
  EXPECT_EQ(validate_timestamp(" 2024-01-05-10-00-00\n").value(), "2024-01-05-10-00-00");
  EXPECT_EQ(validate_timestamp("2024-1-05-10-00-00").error(), "invalid local timestamp \"2024-1-05-10-00-00\"");
  EXPECT_TRUE(process_resident_bytes().value_or(0) > 0);
}

// The sink is process-wide: tests that open it close it again before they end.
class OpenSink : public ::testing::Test {
 protected:
  test::TempDir dir;
  // -1 marks an end that is not open. A test that closes an end itself must set it back to -1, or
  // TearDown would close that number a second time.
  int fds[2] = {-1, -1};
  void TearDown() override {
    // The sink goes first, while the descriptor it writes to is still open.
    close_progress_sink();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Reads what the pipe holds now. The write end is still open in this process, so a blocking read
  // on the emptied pipe would wait forever; with O_NONBLOCK it returns -1 and ends the loop.
  std::string drain() {
    std::string out;
    char buf[4096];
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(ProgressClosed, KeepsOnlyStageTexts) {
  // Earlier tests in the same process may have left messages, so the test compares with a starting
  // count instead of zero.
  const std::size_t before = pending_stage_messages().size();
  write_progress("progress", "tiles", "processing", "denoise", 1, 2, "running", {}, false);
  EXPECT_EQ(pending_stage_messages().size(), before);
  // 70 messages are sent but the pending list stops at 64. The texts are stored after the rewrite,
  // hence "image analysis" for "plate solve".
  for (int i = 0; i < 70; ++i) write_progress("stage", "plate solve", {}, {}, {}, {}, {}, {}, false);
  const auto list = pending_stage_messages();
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list.back(), "image analysis");
}

TEST_F(OpenSink, RecordsHumanLinesAndDefaults) {
  ASSERT_EQ(::pipe(fds), 0);
  const auto human = dir.path() / "human.log";
  open_progress_sink({fds[1], human, std::nullopt, false, 8192});
  write_progress("progress", "Denoise 1/2 tiles", "processing", "denoise", 1, 2, "running", {}, false);
  // The blank stage name counts as not given, so the stage, the status and the reason are taken
  // from the message: "Bramwyn refused: scatter 37%" gives "bramwyn", "refused" and "37% scatter".
  write_progress("stage", "Bramwyn refused: scatter 37%", {}, "   ", 5, {}, {}, {{"zeta", 1}, {"alpha", "a\tb"}}, false);
  const std::string text = drain();
  const auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The first record is still buffered when the second (a stage event) flushes both.
  auto first = nlohmann::json::parse(text.substr(0, nl));
  auto second = nlohmann::json::parse(text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1));
  EXPECT_EQ(first["schema"], "quillan-progress-v2");
  EXPECT_EQ(first["sequence"], 1);
  EXPECT_EQ(first["phase"], "processing");
  EXPECT_EQ(first["done"], 1);
  EXPECT_EQ(second["sequence"], 2);
  EXPECT_EQ(second["stage"], "bramwyn");
  EXPECT_EQ(second["status"], "refused");
  EXPECT_EQ(second["reason"], "37% scatter");
  EXPECT_FALSE(second.contains("phase"));
  EXPECT_FALSE(second.contains("of"));
  const std::string raw = text.substr(nl + 1);
  // Parsing would lose the order of the keys, so the raw text is searched. The extra fields follow
  // the status and are merged with "reason" in alphabetical order, although "zeta" was passed
  // before "alpha".
  EXPECT_LT(raw.find("\"status\""), raw.find("\"alpha\""));
  EXPECT_LT(raw.find("\"alpha\":\"a\\tb\""), raw.find("\"reason\""));
  EXPECT_LT(raw.find("\"reason\""), raw.find("\"zeta\""));
  EXPECT_NE(text.find("\"elapsed_ms\":"), std::string::npos);

  close_progress_sink();
  const std::string lines = test::read_file(human);
  EXPECT_NE(lines.find("] [progress] Denoise 1/2 tiles (1/2)\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("] [stage] Bramwyn refused: scatter 37%\n"), std::string::npos) << lines;
  // Both time prefixes expect the events to fall within the first second after the sink was
  // opened.
  EXPECT_TRUE(lines.starts_with("[t=00:00:00.")) << lines;
  EXPECT_NE(lines.find("  +0:00."), std::string::npos) << lines;
}

TEST_F(OpenSink, BrokenPipeWritesOneAbortLogAndLedger) {
  const auto run = dir.path() / "run";
  test::write_file(run / "run.ledger.json", R"({"keep": 1})");
  // Two sinks fail one after the other on the same run directory, and a single abort log is
  // expected at the end.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    fds[0] = -1;
    // With the read end closed, a write to the pipe fails with EPIPE. It also raises SIGPIPE,
    // whose default action would end the test process.
    open_progress_sink({fds[1], std::nullopt, run, false, 64});
    write_progress("stage", "wrote output", {}, {}, {}, {}, {}, {}, true);
    write_progress("stage", "later", {}, {}, {}, {}, {}, {}, true);  // no records any more, no second log
    close_progress_sink();
    ::close(fds[1]);
    fds[1] = -1;
  }
  std::vector<std::string> logs;
  for (const auto& e : std::filesystem::directory_iterator(run / "Logs")) logs.push_back(e.path().filename().string());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("Aborted_") && logs[0].ends_with(".txt"));
  const std::string line = test::read_file(run / "Logs" / logs[0]);
  EXPECT_TRUE(line.starts_with("Run aborted: the progress pipe closed (parent disappeared mid-run) at ")) << line;
  // The abort adds its own entry to the ledger and keeps the keys that were there.
  auto ledger = nlohmann::json::parse(test::read_file(run / "run.ledger.json"));
  EXPECT_EQ(ledger["keep"], 1);
  EXPECT_EQ(ledger["aborted"]["reason"], "the progress pipe closed (parent disappeared mid-run)");
}

TEST_F(OpenSink, ArrayLedgerLeftAlone) {
  const auto run = dir.path() / "run";
  // A JSON array has no place for an "aborted" key, so the file must keep its exact text.
  test::write_file(run / "Logs" / "run.ledger.json", "[1, 2]");
  EXPECT_EQ(abort_progress_sink(std::make_error_code(std::errc::io_error)), std::nullopt);  // sink closed
  open_progress_sink({-1, std::nullopt, run, false, 64});
  // The result is nullopt here as well, yet the abort log is written, as the loop below checks. An
  // empty result therefore does not mean that nothing was done.
  EXPECT_EQ(abort_progress_sink(std::make_error_code(std::errc::io_error)), std::nullopt);
  EXPECT_EQ(test::read_file(run / "Logs" / "run.ledger.json"), "[1, 2]");
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator(run / "Logs")) {
    if (e.path().filename().string().starts_with("Aborted_")) {
      found = true;
      // An I/O error gets the general wording; the closed-pipe text of the test above belongs to a
      // broken pipe.
      EXPECT_NE(test::read_file(e.path()).find("the progress sink failed mid-run"), std::string::npos);
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quillan::progress
