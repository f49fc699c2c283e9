/*
 * Turns free-text stage messages into stage ids, statuses and reasons, and gathers from them one
 * summary of how the gradient and colour stages ended. A live message enters through
 * report_stage_message, which writes a progress record and then hands the text to
 * note_stage_outcome; that updates a process-wide summary behind a mutex, and run_outcome copies
 * it out. A saved log takes the other path: outcome_records_from_log builds a separate summary
 * from JSON lines without touching the shared one. The two paths meet for colour messages, because
 * the live path wraps such a message as a one-line log and merges the result.
 */
#include "outcome.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "progress.hpp"
#include "text.hpp"
#include "suite_values.hpp"

namespace quillan::outcome {

namespace {

// Changes ASCII letters only; the bytes of other UTF-8 characters pass through, so the result has
// the same length as the input.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool has(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts one leading '+' and then digits only, and the number must fit T. As a 32-bit value, "+7"
// gives 7, while "+", "-7", "7a" and "4294967296" give none.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!is_digit(c)) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digits were checked above, so a failure here means that the number is too large for T.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The run of digits that ends right before position `end`.
std::string_view digits_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && is_digit(s[start - 1])) --start;
  return s.substr(start, end - start);
}

// Guards the summary in outcome_state. It is not recursive, so code that holds it must not call
// run_outcome or note_stage_outcome.
std::mutex& outcome_mutex() {
  static std::mutex m;
  return m;
}
// Returns a bare reference, so callers take outcome_mutex first and keep it for as long as they
// use the reference.
OutcomeSummary& outcome_state() {
  static OutcomeSummary s;
  return s;
}

// The part after the last '/' or '\', trimmed.
std::string base_name(std::string_view s) {
  s = trim(s);
  const auto cut = s.find_last_of("/\\");
  if (cut != std::string_view::npos) s = s.substr(cut + 1);
  return std::string(trim(s));
}

}  // namespace

// Builds an id from the words before the first colon, em dash or middle dot, keeping at most
// three. "Plate Solve (wide field): pane 3" maps to "plate_solve__wide_field_" and ends as
// "plate_solve_wide". Text without ASCII letters or digits before the mark gives "progress".
std::string stage_slug(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return "progress";
  std::size_t cut = t.size();
  for (std::string_view mark : {std::string_view(":"), std::string_view("\u2014"), std::string_view("\u00b7")}) {
    // A mark that does not occur yields npos, the largest value, so it leaves the cut where it
    // was.
    cut = std::min(cut, t.find(mark));
  }
  t = trim(t.substr(0, cut));
  std::string mapped;
  for (std::size_t i = 0; i < t.size();) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      if (is_digit(t[i]) || (c >= 'a' && c <= 'z')) mapped += t[i];
      else if (c >= 'A' && c <= 'Z') mapped += static_cast<char>(c - 'A' + 'a');
      else mapped += '_';
      ++i;
    } else {
      // One non-ASCII character, whatever its length in bytes.
      std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      mapped += '_';
      // A character truncated at the end of the text can push i past the size; the loop condition
      // then ends the scan without reading further.
      i += n;
    }
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= mapped.size() && pieces.size() < 3) {
    const auto us = mapped.find('_', start);
    const std::string piece = mapped.substr(start, us == std::string::npos ? std::string::npos : us - start);
    // Neighbouring underscores produce empty pieces, which are dropped and do not count towards
    // the limit of three.
    if (!piece.empty()) pieces.push_back(piece);
    if (us == std::string::npos) break;
    start = us + 1;
  }
  if (pieces.empty()) return "progress";
  std::string out = pieces[0];
  for (std::size_t i = 1; i < pieces.size(); ++i) out += "_" + pieces[i];
  return out;
}

// The first matching rule wins, so the order of the tests is part of the result. "Stack assembly"
// becomes "assembly" because that test precedes "stack", and "Overlay written" becomes "save"
// before the plain overlay test is reached. Text that matches no rule gets its slug.
std::string canonical_stage_id(std::string_view text) {
  const std::string l = lower(text);
  if (has(l, "bramwyn")) return "bramwyn";
  if (has(l, "lutheva") || has(l, "gradient correction") || has(l, "vxrd")) return "lutheva";
  if (has(l, "orvelle")) return "orvelle";
  if (has(l, "colour_combine") || has(l, "color combine") || has(l, "channel combin") || has(l, "rgb composite"))
    return "colour_combine";
  if (has(l, "analyz")) return "analysis";
  if (l.starts_with("overlays/save") || (has(l, "overlay") && has(l, "writ"))) return "save";
  if (has(l, "assembl")) return "assembly";
  if (has(l, "mosaic")) return "mosaic";
  if (has(l, "stack")) return "stack";
  if (l.starts_with("run start") || l.starts_with("runroot") || l.starts_with("run ")) return "run";
  if (has(l, "annotation") || has(l, "overlay")) return "overlay";
  return stage_slug(text);
}

// Takes the first occurrence of the key and ends the value at the next whitespace, comma,
// semicolon or repeat of the key. "filter=Ha, exit=0" with "filter=" gives "Ha". A key followed
// directly by a space has no value, and a value of several words yields only its first.
std::optional<std::string> value_after_key(std::string_view text, std::string_view key) {
  if (key.empty()) return std::nullopt;
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  if (auto next = rest.find(key); next != std::string_view::npos) rest = rest.substr(0, next);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (is_space(rest[i]) || rest[i] == ',' || rest[i] == ';') {
      rest = rest.substr(0, i);
      break;
    }
  }
  rest = trim(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::uint32_t> parse_pane(std::string_view text) {
  // Once "pane=" has a value, that value decides: if it is not a number the result is none, and
  // the "pane 12" form is not tried.
  if (auto v = value_after_key(text, "pane=")) return parse_unsigned<std::uint32_t>(*v);
  const auto at = text.find("pane ");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = at + 5;
  while (end < text.size() && is_digit(text[end])) ++end;
  return parse_unsigned<std::uint32_t>(text.substr(at + 5, end - at - 5));
}

std::optional<double> parse_scatter_pct(std::string_view text) {
  const auto at = text.find('%');
  if (at == std::string_view::npos) return std::nullopt;
  const auto d = digits_before(text, at);
  if (d.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// A "next_pane=" value that is not a number does not end the search: "next_pane=none, trying pane
// 5" gives 5.
std::optional<std::uint32_t> parse_next_pane(std::string_view text) {
  if (auto v = value_after_key(text, "next_pane=")) {
    if (auto n = parse_unsigned<std::uint32_t>(*v)) return n;
  }
  if (auto v = value_after_key(text, "trying pane ")) return parse_unsigned<std::uint32_t>(*v);
  return std::nullopt;
}

// Reads the digits that touch the phrase, so "(4 panes tried)" gives 4; without digits there the
// result is none.
std::optional<std::uint64_t> parse_panes_tried(std::string_view text) {
  const auto at = text.find(" panes tried");
  if (at == std::string_view::npos) return std::nullopt;
  return parse_unsigned<std::uint64_t>(digits_before(text, at));
}

// Returns a status and an optional reason. The tests run from specific to general, since
// "skipped_pre_applied" also contains "skipped" and "already applied" also contains "applied".
// Text that matches nothing counts as "running".
std::pair<std::string, std::optional<std::string>> classify_stage_status(std::string_view text) {
  const std::string l = lower(text);
  if (has(l, "skipped_pre_applied") || has(l, "already applied")) {
    return {"already_applied", std::string("already applied in Drummet")};
  }
  if (has(l, "refused")) {
    // A percentage takes precedence over a "reason=" value, so "refused, 31% scatter" gives the
    // reason "31% scatter".
    if (auto s = parse_scatter_pct(text)) return {"refused", fmt::format("{:.0f}% scatter", *s)};
    return {"refused", value_after_key(text, "reason=")};
  }
  if (has(l, "skipped")) {
    if (auto r = value_after_key(text, "reason=")) return {"skipped", r};
    if (has(text, "no pane produced a reliable")) {
      if (auto n = parse_panes_tried(text)) {
        return {"skipped", fmt::format("no reliable colour fit ({} panes tried); colours left as measured", *n)};
      }
    }
    return {"skipped", std::nullopt};
  }
  // Tested before the completion words, so a message with both "failed" and "applied" is a
  // failure. The whole original text, with its letter case, becomes the reason.
  if (has(l, "failed") || l.starts_with("warning")) return {"failed", std::string(text)};
  if (has(l, "complete") || has(l, "applied") || has(l, "wrote ")) return {"complete", std::nullopt};
  return {"running", std::nullopt};
}

// Accepts integers and digit strings from 0 to 4294967295. A larger or negative number, a fraction
// such as 3.0 or another JSON type gives none instead of a wrapped value.
std::optional<std::uint32_t> member_u32(const nlohmann::json& value) {
  // The library also reports unsigned values as integers, so this test comes first; otherwise a
  // very large unsigned value would be read through int64.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  if (value.is_string()) return parse_unsigned<std::uint32_t>(value.get_ref<const std::string&>());
  return std::nullopt;
}

bool mentions_tool_applied(std::string_view text) {
  return has(text, "Farrowdeep Lutheva applied") || has(text, "Catterly Lutheva applied");
}

// Every message produces a progress record, with extra fields only for the details found in its
// text. The summary changes only for gradient and colour messages.
void report_stage_message(std::string message) {
  const std::string id = canonical_stage_id(message);
  auto [status, reason] = classify_stage_status(message);
  progress::ExtraFields extra;
  if (reason) extra["reason"] = *reason;
  if (auto p = parse_pane(message)) extra["pane"] = *p;
  // JSON cannot hold an infinite or NaN number, so such a value is stored as null.
  if (auto s = parse_scatter_pct(message)) extra["scatter_pct"] = std::isfinite(*s) ? nlohmann::json(*s) : nlohmann::json();
  if (auto n = parse_next_pane(message)) extra["next_pane"] = *n;
  progress::write_progress("stage", message, std::nullopt, id, std::nullopt, std::nullopt, status, extra, false);
  note_stage_outcome(message);
}

// Gradient messages adjust the counters directly, and each message counts, with no check for
// repeated frames. Colour messages go through the log reader. Messages of other stages leave the
// summary unchanged.
void note_stage_outcome(std::string_view text) {
  const std::string id = canonical_stage_id(text);
  auto [status, reason] = classify_stage_status(text);
  if (id == "lutheva") {
    std::lock_guard lock(outcome_mutex());
    OutcomeSummary& o = outcome_state();
    // Stops at the maximum, so a counter cannot wrap back to zero.
    auto sat_inc = [](std::uint64_t& v) {
      if (v < std::numeric_limits<std::uint64_t>::max()) ++v;
    };
    if (status == "already_applied") {
      sat_inc(o.already_applied);
      sat_inc(o.highest_already_applied);
      o.gradient_status = "already_applied";
      o.gradient_reason = fmt::format("already applied in Drummet ({} subs)", o.already_applied);
    } else if (mentions_tool_applied(text) && !has(text, "already applied")) {
      sat_inc(o.applied);
      // An earlier failure keeps its status and reason when a later message reports success; only
      // the applied counter moves.
      if (o.gradient_status != "failed") {
        o.gradient_status = "applied";
        o.gradient_reason = "applied";
      }
    } else if (status == "failed") {
      sat_inc(o.failed);
      o.gradient_status = "failed";
      o.gradient_reason = reason.value_or(std::string(text));
    }
    return;
  }
  if (id == "bramwyn" || has(text, "Bramwyn")) {
    // The line carries no stage, status or reason member, so the log reader must work from the
    // message text alone. This way live messages and saved logs share the same colour rules.
    std::string line = "{\"event\":\"stage\",\"message\":";
    quillan::text::append_json_string(line, text);
    line += '}';
    const OutcomeSummary parsed = outcome_records_from_log(line);
    for (const auto& r : parsed.records) {
      std::lock_guard lock(outcome_mutex());
      OutcomeSummary& o = outcome_state();
      if (r.pane && r.status == "refused" && o.panes_tried < std::numeric_limits<std::uint64_t>::max()) ++o.panes_tried;
      o.records.push_back(r);
    }
    // An empty colour status means that the message gave no verdict for the stage, as with a
    // single refused pane, so the earlier verdict stays.
    if (!parsed.colour_status.empty()) {
      std::lock_guard lock(outcome_mutex());
      OutcomeSummary& o = outcome_state();
      o.mode = parsed.mode;
      o.colour_status = parsed.colour_status;
      o.colour_reason = parsed.colour_reason;
      // Two refusals leave the count at 2. A closing "applied" message parses to 0 and keeps that
      // 2, while one that says "4 panes tried" replaces it with 4.
      if (parsed.panes_tried != 0) o.panes_tried = parsed.panes_tried;
      o.unreliable = parsed.unreliable;
    }
  }
}

// Reads the log in order, because the candidate list, the position in it and the last next pane
// carry over from line to line. Explicit JSON members take precedence over details found in the
// message text. Takes no lock, as it works on its own summary.
OutcomeSummary outcome_records_from_log(std::string_view log) {
  OutcomeSummary out;
  std::vector<std::uint32_t> candidates;
  std::size_t position = 0;
  std::optional<std::uint32_t> last_next;
  std::set<std::string> frames;
  auto sat_inc = [](std::uint64_t& v) {
    if (v < std::numeric_limits<std::uint64_t>::max()) ++v;
  };

  std::size_t start = 0;
  while (start <= log.size()) {
    const auto nl = log.find('\n', start);
    std::string_view line = log.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Going one past the size ends the loop after the last line; a start equal to the size still
    // passes and reads an empty line.
    start = nl == std::string_view::npos ? log.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    nlohmann::json doc = suite::values::parse_json<nlohmann::json>(line);
    if (doc.is_discarded()) continue;
    // Valid JSON that is not an object is treated as an object without members, so the lookups
    // below need no further type check.
    static const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json& obj = doc.is_object() ? doc : empty;
    // A missing member and one that is not a string both read as empty, so the code below only
    // tests for empty.
    auto str = [&](const char* key, bool trimmed) {
      auto it = obj.find(key);
      if (it == obj.end() || !it->is_string()) return std::string();
      const std::string& s = it->get_ref<const std::string&>();
      return trimmed ? std::string(trim(s)) : s;
    };
    const std::string message = str("message", false);
    const std::string stage = str("stage", true);
    const std::string status = str("status", true);
    const std::string reason = str("reason", true);
    std::optional<std::uint32_t> pane;
    if (auto it = obj.find("pane"); it != obj.end()) pane = member_u32(*it);
    if (!pane) pane = parse_pane(message);
    std::optional<double> scatter;
    if (auto it = obj.find("scatter_pct"); it != obj.end() && it->is_number()) scatter = it->get<double>();
    else scatter = parse_scatter_pct(message);
    std::optional<std::uint32_t> next = last_next;
    if (auto it = obj.find("next_pane"); it != obj.end()) {
      if (auto v = member_u32(*it)) next = v;
    }

    if (auto at = message.find("candidates="); at != std::string::npos) {
      std::string_view rest = std::string_view(message).substr(at + 11);
      std::size_t end = 0;
      while (end < rest.size() && !is_space(rest[end])) ++end;
      rest = rest.substr(0, end);
      std::vector<std::uint32_t> read;
      std::size_t s = 0;
      while (s <= rest.size()) {
        const auto comma = rest.find(',', s);
        auto piece = rest.substr(s, comma == std::string_view::npos ? std::string_view::npos : comma - s);
        if (auto v = parse_unsigned<std::uint32_t>(piece)) read.push_back(*v);
        if (comma == std::string_view::npos) break;
        s = comma + 1;
      }
      // A list without a usable number keeps the previous ranking. A new list starts again at its
      // first pane.
      if (!read.empty()) {
        candidates = std::move(read);
        position = 0;
      }
    }

    if (stage == "lutheva" || has(message, "Lutheva") || has(message, "Gradient correction") ||
        has(message, "Gradient Correction")) {
      if (status == "already_applied" || has(message, "skipped_pre_applied") ||
          has(message, "already applied in Drummet")) {
        // The frame name is the key that stops one sub from being counted twice. The sources are
        // tried in order: the "frame" member, "frame=" in the message, the text after a spaced
        // middle dot, and the pane number. Folders are removed, so "a/sub1.fits" and "b\sub1.fits"
        // count as one.
        std::string frame;
        if (auto it = obj.find("frame"); it != obj.end() && it->is_string()) frame = base_name(it->get_ref<const std::string&>());
        if (frame.empty()) {
          if (auto at = message.find("frame="); at != std::string::npos) {
            std::string_view rest = std::string_view(message).substr(at + 6);
            if (auto next_at = rest.find("frame="); next_at != std::string_view::npos) rest = rest.substr(0, next_at);
            frame = base_name(rest);
          }
        }
        if (frame.empty()) {
          if (auto at = message.find(" \u00b7 "); at != std::string::npos) {
            frame = base_name(std::string_view(message).substr(at + std::string_view(" \u00b7 ").size()));
          }
        }
        // Each new name raises the counter, so lines without a frame or pane become anon-0, anon-1
        // and so on, and each one counts.
        if (frame.empty()) frame = pane ? fmt::format("pane-{}", *pane) : fmt::format("anon-{}", out.already_applied);
        if (frames.insert(frame).second) {
          sat_inc(out.already_applied);
          out.highest_already_applied = std::max(out.highest_already_applied, out.already_applied);
          out.gradient_status = "already_applied";
          out.gradient_reason = fmt::format("already applied in Drummet ({} subs)", out.already_applied);
        }
      } else if (status == "applied" || (mentions_tool_applied(message) && !has(message, "already applied"))) {
        sat_inc(out.applied);
        if (out.gradient_status != "failed") {
          out.gradient_status = "applied";
          out.gradient_reason = reason.empty() ? "applied" : reason;
        }
      } else if (status == "failed" || has(message, "Lutheva failed")) {
        sat_inc(out.failed);
        out.gradient_status = "failed";
        out.gradient_reason = reason.empty() ? std::string(trim(message)) : reason;
      }
      // The first gradient line that names a known tool settles this field; later lines do not
      // change it.
      if (out.tool.empty()) {
        if (has(message, "graxpert")) out.tool = "graxpert";
        else if (has(message, "catterly") || has(message, "Farrowdeep Lutheva") || has(message, "Catterly Lutheva"))
          out.tool = "catterly";
      }
    }

    if (stage == "bramwyn" || has(message, "Bramwyn")) {
      const auto filter = value_after_key(message, "filter=");
      // Checked first, so a skipped filter becomes a record of its own and does not set the colour
      // verdict for the whole run.
      if (filter && (status == "skipped" || message.starts_with("Bramwyn skipped filter="))) {
        OutcomeRecord r;
        r.status = "skipped";
        r.reason = !reason.empty() ? reason : value_after_key(message, "reason=").value_or("skipped");
        r.filter = *filter;
        out.records.push_back(std::move(r));
      } else if (has(message, "candidates=") && has(message, "quality-ranked")) {
        // a ranking line carries nothing further
      } else if (pane && (status == "refused" || has(message, "refused"))) {
        auto first = std::find(candidates.begin(), candidates.end(), *pane);
        // Moves on only when the refused pane is the one due. With candidates 7,3,9, refusing 7
        // moves the position to 1 and makes 3 the next pane; refusing 9 at that point leaves the
        // position at 1 and the next pane at 3.
        if (first != candidates.end() && static_cast<std::size_t>(first - candidates.begin()) == position) ++position;
        std::optional<std::uint32_t> next_pane = position < candidates.size() ? std::optional(candidates[position]) : next;
        OutcomeRecord r;
        r.status = "refused";
        r.reason = !reason.empty() ? reason : scatter ? fmt::format("{:.0f}% scatter", *scatter) : "refused";
        r.filter = filter.value_or("RGB");
        r.pane = pane;
        r.next_pane = next_pane;
        r.scatter_pct = scatter;
        last_next = next_pane;
        out.records.push_back(std::move(r));
      } else if (has(message, "no pane produced a reliable colour fit") ||
                 (status == "skipped" && (has(reason, "no pane produced") || has(reason, "no reliable colour fit")))) {
        // The count comes from the "tried" member, else from the message, else from the records so
        // far that hold a pane.
        std::uint64_t count = 0;
        auto tried = obj.find("tried");
        if (tried != obj.end() && tried->is_number_unsigned()) {
          count = tried->get<std::uint64_t>();
        } else if (auto n = parse_panes_tried(message)) {
          count = *n;
        } else {
          count = static_cast<std::uint64_t>(std::count_if(out.records.begin(), out.records.end(),
                                                           [](const OutcomeRecord& r) { return r.pane.has_value(); }));
        }
        out.mode = "auto";
        out.colour_status = "skipped";
        out.colour_reason = fmt::format("no reliable colour fit ({} panes tried); colours left as measured", count);
        out.panes_tried = count;
        out.unreliable = true;
      } else if (status == "applied" || (has(message, "Bramwyn filter=") && has(message, "exit=0") &&
                                          !has(message, "refused") && !has(message, "skipped"))) {
        // A missing mode and "pane-fit" are both stored as "auto". The verdict fields are
        // overwritten each time, so the last verdict in the log stands.
        std::string mode = value_after_key(message, "mode=").value_or("auto");
        if (mode == "pane-fit") mode = "auto";
        out.mode = mode;
        out.colour_status = "applied";
        out.colour_reason = reason.empty() ? "applied" : reason;
        out.unreliable = false;
      }
    }
  }
  // With no count stated, the refused records that name a pane are counted; skipped filters have
  // no pane and stay out.
  if (out.panes_tried == 0) {
    out.panes_tried = static_cast<std::uint64_t>(std::count_if(out.records.begin(), out.records.end(), [](const OutcomeRecord& r) {
      return r.pane.has_value() && r.status == "refused";
    }));
  }
  return out;
}

// Returns a copy made under the lock, so the caller can read it freely while stages go on
// reporting.
OutcomeSummary run_outcome() {
  std::lock_guard lock(outcome_mutex());
  return outcome_state();
}

}  // namespace quillan::outcome
