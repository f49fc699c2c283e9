#pragma once
// The one JSON result object of a run, its printers and the --json-out file.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "advanced.hpp"
#include "selfcheck.hpp"
#include "search/solver.hpp"

namespace sorvenna {

// The values of the result's strategy block.
struct StrategyReport {
    bool solver2 = false;
    bool force_blind = false;
    bool metadata_applied = false;
    std::string fallback_mode = "none";
    double first_attempt_ms = 0;
    double retry_ms = 0;
    std::optional<solver::SolveHints> hints;  // the merged record, when any
};

// The strategy label ("classic-blind", "metadata-assisted", ...).
std::string strategy_mode(const StrategyReport& s);

// The hint record's JSON form; {"used":[],"warnings":[]} for none.
std::string hints_json(const std::optional<solver::SolveHints>& hints);

// One output member: ,"key":"escaped path".
std::string output_member(std::string_view key, std::string_view path);

std::string solved_result(const solver::Solution& s, const StrategyReport& strategy, const selfcheck::WcsSelfCheck& check,
                          const std::vector<std::string>& output_members,
                          const std::optional<advanced::AdvancedReport>& advanced);
std::string nosolution_result();
std::string refused_result(std::string_view reason);
std::string error_result(std::string_view message);

// Writes data as the whole new content of path (platform::replace_file), or
// with O_APPEND in `flags` appends it in place (the file created when
// missing); the error text ("{path}: ...") on failure.
std::optional<std::string> write_text_file(const std::string& path, std::string_view data, int flags);

// Writes the object alone as the whole content of the --json-out file when
// given, then prints it and a newline on out. When the file cannot be
// written, out gets the error result "--json-out not written: {why}" in its
// place. False (after one line on err) when standard output or the file
// could not be written.
bool emit_result(const std::string& object, const std::optional<std::string>& json_out, std::ostream& out,
                 std::ostream& err);
// The error object on standard output only.
bool print_error_only(std::string_view message, std::ostream& out, std::ostream& err);
// The error object printed and written.
bool emit_error(std::string_view message, const std::optional<std::string>& json_out, std::ostream& out,
                std::ostream& err);

}  // namespace sorvenna
