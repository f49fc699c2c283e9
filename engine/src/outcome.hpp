// Stage messages as structured progress events, and the tool outcomes of a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillan::outcome {

struct OutcomeRecord {
  std::optional<double> scatter_pct;
  std::string status;  // "skipped" or "refused"
  std::string reason;
  std::string filter;  // "RGB" when the message names none
  std::optional<std::uint32_t> pane;
  std::optional<std::uint32_t> next_pane;
};

struct OutcomeSummary {
  std::string tool;
  std::string gradient_status;
  std::string gradient_reason;
  std::uint64_t already_applied = 0;
  std::uint64_t applied = 0;
  std::uint64_t highest_already_applied = 0;
  std::uint64_t failed = 0;
  std::string mode;
  std::string colour_status;
  std::string colour_reason;
  std::vector<OutcomeRecord> records;
  std::uint64_t panes_tried = 0;
  bool unreliable = false;
};

// Turns one free-text stage message into a "stage" progress event and notes its outcome.
void report_stage_message(std::string message);

std::string canonical_stage_id(std::string_view text);
std::string stage_slug(std::string_view text);
std::pair<std::string, std::optional<std::string>> classify_stage_status(std::string_view text);
std::optional<std::uint32_t> parse_pane(std::string_view text);
std::optional<double> parse_scatter_pct(std::string_view text);
std::optional<std::uint32_t> parse_next_pane(std::string_view text);
std::optional<std::uint64_t> parse_panes_tried(std::string_view text);
std::optional<std::string> value_after_key(std::string_view text, std::string_view key);
std::optional<std::uint32_t> member_u32(const nlohmann::json& value);
bool mentions_tool_applied(std::string_view text);

void note_stage_outcome(std::string_view text);
OutcomeSummary outcome_records_from_log(std::string_view text);

// A copy of the process-wide run outcome.
OutcomeSummary run_outcome();

}  // namespace quillan::outcome
