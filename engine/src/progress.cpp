/*
 * Turns progress calls into JSON lines on a descriptor supplied by the caller and into a readable
 * log file, with an optional echo to stderr. One process-wide Sink holds both writers, the clocks
 * and the sequence number; sink_mutex guards it, and functions ending in _locked expect it held.
 * write_progress rewrites the text, measures time and memory, fills both buffers and lets
 * flush_locked decide whether they go out. If the record stream fails, abort_locked drops it and
 * leaves a note in the run folder. Stage messages that come while no sink is open go to a short
 * pending list.
 */
#include "progress.hpp"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "outcome.hpp"
#include "text.hpp"
#include "suite_values.hpp"

namespace quillan::progress {

namespace fs = std::filesystem;

namespace {

// A buffered writer over a file descriptor; write errors are reported, never thrown.
class FdWriter {
 public:
  // A capacity of 0 is raised to 1, which in effect means unbuffered, as a longer line goes
  // straight to the descriptor.
  FdWriter(int fd, bool owned, std::size_t capacity) : fd_(fd), owned_(owned), capacity_(capacity ? capacity : 1) {
    buffer_.reserve(capacity_);
  }
  // Buffered bytes are not written here, so a writer must be flushed before it is dropped. A
  // descriptor that is not owned stays open for its owner.
  ~FdWriter() {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  // Copies the line into the buffer when it fits; otherwise writes the buffer out first, and a line at least
  // as long as the whole buffer goes straight to the stream.
  std::error_code write(std::string_view line) {
    // buffer_ never holds more than capacity_ bytes, so the subtraction cannot wrap.
    if (line.size() <= capacity_ - buffer_.size()) {
      buffer_.append(line);
      return {};
    }
    // Older bytes must leave before a long line is written directly, or lines would change order.
    if (auto ec = flush_buffer()) return ec;
    if (line.size() >= capacity_) return raw(line);
    buffer_.append(line);
    return {};
  }

  std::error_code flush_buffer() {
    auto ec = raw(buffer_);
    // Emptied even after a failed write, so those bytes are lost rather than sent a second time.
    buffer_.clear();
    return ec;
  }

 private:
  int fd_;
  bool owned_;
  std::size_t capacity_;
  std::string buffer_;

  std::error_code raw(std::string_view bytes) {
    std::size_t off = 0;
    // A partial write continues from off and an interrupted one is repeated. On another error,
    // part of the bytes may already be out.
    while (off < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {errno, std::generic_category()};
      }
      off += static_cast<std::size_t>(n);
    }
    return {};
  }
};

struct Instant {
  std::int64_t sec = 0, nsec = 0;
};

// The monotonic clock that does not advance while the machine sleeps.
Instant monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

// Span from `from` to `to` in nanoseconds; none when `to` is earlier.
std::optional<unsigned __int128> span_ns(Instant from, Instant to) {
  // 128 bits keep the product from overflowing. The nanosecond part may be negative and then
  // borrows from the seconds: from 1.9 s to 2.1 s is 1,000,000,000 - 800,000,000 = 200,000,000.
  const __int128 d = (static_cast<__int128>(to.sec) - from.sec) * 1'000'000'000 + (to.nsec - from.nsec);
  if (d < 0) return std::nullopt;
  return static_cast<unsigned __int128>(d);
}

// State of the open sink. Either writer may be null and the other still works. last_elapsed is in
// milliseconds since start, unflushed counts events since the last flush, and a cached_rss of 0
// means there is no usable reading.
struct Sink {
  std::unique_ptr<FdWriter> records;
  std::unique_ptr<FdWriter> human;
  std::optional<fs::path> run_folder;
  Instant start, last_flush, last_rss;
  std::uint64_t sequence = 0;
  std::uint64_t last_elapsed = 0;
  std::uint64_t cached_rss = 0;
  std::uint32_t unflushed = 0;
  bool echo = false;
};

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
std::optional<Sink>& sink_state() {
  static std::optional<Sink> sink;
  return sink;
}
// Guards the pending list alone. write_progress takes it while holding sink_mutex, so taking the
// two in the opposite order could deadlock.
std::mutex& pending_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& pending() {
  static std::vector<std::string> list;
  return list;
}

// ASCII only and independent of the locale. Bytes of multi-byte UTF-8 characters therefore count
// as word boundaries in rewrite_progress_text.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string json_double(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, p);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Containers recurse here rather than going to dump, so floats and strings at any depth get the
// same formatting as at the top. Other types, such as integers and booleans, use the compact dump.
void json_value(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: quillan::text::append_json_string(out, v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::number_float: out += json_double(v.get<double>()); break;
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        quillan::text::append_json_string(out, k);
        out += ':';
        json_value(out, item);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        json_value(out, item);
      }
      out += ']';
      break;
    }
    default: out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// Digits come out lowest first and are inserted at the front. Zero needs its own case, since the
// loop would leave the text empty.
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// Resident memory from the kernel's per-process page counts (the fast path).
std::optional<std::uint64_t> task_resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  // The second number in statm counts pages, not bytes. 4096 is used when sysconf gives no page
  // size.
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

std::string wall_seconds_text() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return fmt::format("{}", ts.tv_sec > 0 ? ts.tv_sec : 0);
}

// Ends the record stream and leaves a trace: a text file in Logs and, if a ledger is found, an
// `aborted` entry in it. A returned message means that leaving the trace failed; nullopt also
// covers having no run folder or an abort noted before.
std::optional<std::string> abort_locked(Sink& sink, const std::error_code& error) {
  if (sink.records) {
    (void)sink.records->flush_buffer();
    // From here on events skip the record stream, while the human log goes on. The result of the
    // last flush is ignored because the stream has already failed.
    sink.records.reset();
  }
  if (!sink.run_folder) return std::nullopt;
  const std::string reason = error == std::errc::broken_pipe ? "the progress pipe closed (parent disappeared mid-run)"
                                                             : "the progress sink failed mid-run";
  const fs::path logs = *sink.run_folder / "Logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return fmt::format("{}: {}", logs.string(), ec.message());
  if (DIR* d = ::opendir(logs.c_str())) {
    // A file of this name pattern means an abort was already recorded, so the first reason stands
    // and the ledger is not touched again.
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.size() > 7 && name.starts_with("Aborted_") && name.ends_with(".txt")) found = true;
    }
    ::closedir(d);
    if (found) return std::nullopt;
  }
  std::string stamp;
  if (auto t = local_timestamp()) stamp = *t;
  else stamp = "epoch-" + wall_seconds_text();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::string file_stamp = stamp;
  // Only the file name gets underscores: epoch-100 becomes epoch_100 there, while the text inside
  // keeps the dash.
  for (char& c : file_stamp)
    if (c == '-') c = '_';
  const fs::path log = logs / fmt::format("Aborted_{}_{}.txt", file_stamp, now.tv_nsec);
  // O_EXCL refuses a name that exists, so no earlier note is overwritten; that case is treated as
  // already noted.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    return fmt::format("{}: {}", log.string(), std::generic_category().message(errno));
  }
  const std::string line = fmt::format("Run aborted: {} at {}\n", reason, stamp);
  // Capacity 0 sends the line out at once, so nothing is left to flush before fsync. The writer
  // owns fd and closes it on each return below.
  FdWriter w(fd, true, 0);
  if (auto wec = w.write(line)) return fmt::format("{}: {}", log.string(), wec.message());
  // Stand-in for a full flush to stable storage.
  while (::fsync(fd) != 0 && errno == EINTR) {
  }

  // A ledger in Logs is preferred to one directly in the run folder. With neither, the text file
  // is the whole trace.
  fs::path ledger = logs / "run.ledger.json";
  if (!fs::is_regular_file(ledger, ec)) ledger = *sink.run_folder / "run.ledger.json";
  if (!fs::is_regular_file(ledger, ec)) return std::nullopt;
  std::ifstream in(ledger, std::ios::binary);
  if (!in) return fmt::format("{}: {}", ledger.string(), std::generic_category().message(errno));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // Nesting is measured on the raw text, so a ledger that is too deep gives a message before a
  // document is built from it.
  if (auto deep = suite::values::json_too_deep(text)) return fmt::format("{}: {}", ledger.string(), *deep);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fmt::format("{}: {}", ledger.string(), e.what());
  }
  if (!doc.is_object()) return std::nullopt;
  // Adds or replaces this one member and keeps the others. Since nlohmann::json sorts object keys,
  // the ledger is written back in key order.
  doc["aborted"] = {{"at", stamp}, {"reason", reason}};
  std::ofstream out(ledger, std::ios::binary | std::ios::trunc);
  out << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  out.flush();
  if (!out) return fmt::format("{}: {}", ledger.string(), std::generic_category().message(errno));
  return std::nullopt;
}

// Without force, buffers go out once 16 events are waiting or 200 ms have passed since the last
// flush. No timer runs, so the last events before a quiet spell wait for the next call that
// flushes.
void flush_locked(Sink& sink, bool force) {
  const Instant now = monotonic_now();
  if (!force) {
    auto since = span_ns(sink.last_flush, now);
    if (!since) return;
    if (sink.unflushed <= 15 && *since < 200'000'000u) return;
  }
  if (sink.records) {
    // abort_locked resets sink.records on failure, so the pointer must not be used after this line
    // without a new test.
    if (auto ec = sink.records->flush_buffer()) (void)abort_locked(sink, ec);
  }
  if (sink.human) (void)sink.human->flush_buffer();
  sink.unflushed = 0;
  sink.last_flush = now;
}

void flush_at_exit() {
  std::lock_guard lock(sink_mutex());
  if (sink_state()) flush_locked(*sink_state(), true);
}

}  // namespace

// Replaces whole words and phrases regardless of ASCII case in one pass from left to right, so
// replacement text is not scanned again. A phrase wins over a word inside it because its start is
// reached first: "plate solve" becomes "image analysis", not "plate image analysis".
std::string rewrite_progress_text(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> vocabulary[] = {
      {"blind plate solving", "analyzing images"}, {"blind plate solve", "image analysis"},
      {"blind-solving", "analyzing images"},       {"blind solving", "analyzing images"},
      {"blind-solve", "image analysis"},           {"blind solve", "image analysis"},
      {"plate-solving", "analyzing images"},       {"plate solving", "analyzing images"},
      {"plate_solving", "analyzing images"},       {"plate-solve", "image analysis"},
      {"plate solve", "image analysis"},           {"plate_solve", "image analysis"},
      {"platesolve", "image analysis"},            {"sorvenna", "drummet"},
      {"astrometric", "image-analysis"},           {"astrometry", "image analysis"},
      {"solving", "analyzing images"},             {"solver", "analyzer"},
      {"solved", "analyzed"},                      {"solve", "image analysis"}};
  // Lowering ASCII letters keeps the length, so an index into lowered marks the same place in
  // text.
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (i == 0 || !is_alnum(text[i - 1])) {
      for (const auto& [pattern, replacement] : vocabulary) {
        if (lowered.compare(i, pattern.size(), pattern) != 0) continue;
        const std::size_t after = i + pattern.size();
        // The match must end at a word boundary as well, so "solves" stays as it is. An underscore
        // is not alphanumeric and counts as a boundary.
        if (after < text.size() && is_alnum(text[after])) continue;
        std::string r(replacement);
        // Only a capital at the very start of the text carries over: "Solved 3" becomes "Analyzed
        // 3". The arithmetic relies on each replacement beginning with a lower-case ASCII letter.
        if (i == 0 && text[0] >= 'A' && text[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'a' + 'A');
        out += r;
        i = after;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// Trims whitespace, then requires 19 characters with dashes at the five fixed places and digits
// elsewhere. This checks the shape and not the ranges, so a month of 99 passes.
std::expected<std::string, std::string> validate_timestamp(std::string_view raw) {
  std::string_view t = raw;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && ws(t.back())) t.remove_suffix(1);
  bool ok = t.size() == 19;
  for (std::size_t i = 0; ok && i < t.size(); ++i) {
    const bool dash = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
    ok = dash ? t[i] == '-' : (t[i] >= '0' && t[i] <= '9');
  }
  if (!ok) {
    // Escaping keeps control characters from breaking up the message. The closing quote is part of
    // the format string below.
    std::string q = "\"";
    for (char c : t) {
      if (c == '"' || c == '\\') q += '\\', q += c;
      else if (c == '\n') q += "\\n";
      else if (c == '\r') q += "\\r";
      else if (c == '\t') q += "\\t";
      else if (static_cast<unsigned char>(c) < 0x20) q += fmt::format("\\u{{{:x}}}", c);
      else q += c;
    }
    return std::unexpected(fmt::format("invalid local timestamp {}\"", q));
  }
  return std::string(t);
}

std::expected<std::string, std::string> local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || ::localtime_r(&now, &local) == nullptr) {
    return std::unexpected(fmt::format("cannot obtain local timestamp: {}", std::generic_category().message(errno)));
  }
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", &local);
  if (n == 0) return std::unexpected("local timestamp command failed");
  // A year that does not have four digits would break the fixed shape, so the generated text goes
  // through the same check.
  return validate_timestamp(std::string_view(buf, n));
}

// Fallback for when statm cannot be read. It scans for the VmRSS line, which the kernel gives in
// units of 1024 bytes: 2048 becomes 2097152.
std::optional<std::uint64_t> process_resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      std::uint64_t kb = 0;
      const char* p = line.c_str() + 6;
      while (*p == ' ' || *p == '\t') ++p;
      auto [end, ec] = std::from_chars(p, line.c_str() + line.size(), kb);
      if (ec != std::errc()) return std::nullopt;
      return kb * 1024;
    }
  }
  return std::nullopt;
}

void write_progress(std::string_view event, std::string_view message, std::optional<std::string_view> phase,
                    std::optional<std::string_view> stage, std::optional<std::uint64_t> done,
                    std::optional<std::uint64_t> of, std::optional<std::string_view> status,
                    const ExtraFields& extra_in, bool force_flush) {
  const std::string text = rewrite_progress_text(message);
  // A stage event is flushed at once even when the caller does not ask for it, so readers see
  // stage changes without the 200 ms delay.
  const bool important = force_flush || event == "stage";
  std::lock_guard lock(sink_mutex());
  auto& state = sink_state();
  if (!state) {
    // Up to 64 stage texts are kept, already rewritten but without phase, counts or status; later
    // ones and other events are dropped.
    if (event == "stage") {
      std::lock_guard plock(pending_mutex());
      if (pending().size() < 64) pending().push_back(text);
    }
    return;
  }
  Sink& sink = *state;
  if (sink.echo) std::cerr << fmt::format("[quillan] {}\n", text) << std::flush;
  ++sink.sequence;

  const Instant now = monotonic_now();
  const auto elapsed_ns = span_ns(sink.start, now);
  // Whole seconds and the remainder are converted separately: 1,250,500,000 ns gives 1000 + 250.5
  // = 1250.5 ms, while t_elapsed below is cut to 1250.
  const double elapsed_ms =
      elapsed_ns ? static_cast<double>(static_cast<std::int64_t>(*elapsed_ns / 1'000'000'000u)) * 1000.0 +
                       static_cast<double>(static_cast<std::int64_t>(*elapsed_ns % 1'000'000'000u)) / 1e6
                 : 0.0;
  const std::uint64_t t_elapsed = elapsed_ns ? static_cast<std::uint64_t>(*elapsed_ns / 1'000'000u) : 0;
  // Gives 0 instead of a wrapped number when the elapsed time is smaller than at the previous
  // event.
  const std::uint64_t t_delta = t_elapsed >= sink.last_elapsed ? t_elapsed - sink.last_elapsed : 0;
  sink.last_elapsed = t_elapsed;

  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const unsigned __int128 unix_ms =
      wall.tv_sec < 0 ? 0
                      : static_cast<unsigned __int128>(wall.tv_sec) * 1000u + static_cast<unsigned>(wall.tv_nsec / 1'000'000);
  // The record carries the time twice: unix_ms in full width and this value capped to 64 bits.
  const std::uint64_t ts_unix_ms = unix_ms > std::numeric_limits<std::uint64_t>::max()
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : static_cast<std::uint64_t>(unix_ms);

  auto since_rss = span_ns(sink.last_rss, now);
  // A reading is reused for 200 ms to spare a /proc read for each event. last_rss starts at the
  // opening time, so it is the zero in cached_rss that makes the first event take a reading.
  if (!(sink.cached_rss != 0 && (!since_rss || *since_rss < 200'000'000u))) {
    std::uint64_t rss = 0;
    if (auto fast = task_resident_bytes()) rss = *fast;
    else rss = process_resident_bytes().value_or(0);
    sink.cached_rss = rss;
    sink.last_rss = now;
  }
  const std::uint64_t rss = sink.cached_rss;

  if (sink.human) {
    const std::uint64_t ms = t_elapsed % 1000, s = t_elapsed / 1000 % 60, m = t_elapsed / 60000 % 60,
                        h = t_elapsed / 3'600'000;
    std::string delta;
    // Below an hour the hours are left out: 75,250 ms prints as +1:15.250.
    if (t_delta < 3'600'000) {
      delta = fmt::format("+{}:{:02}.{:03}", t_delta / 60000, t_delta / 1000 % 60, t_delta % 1000);
    } else {
      delta = fmt::format("+{}:{:02}:{:02}.{:03}", t_delta / 3'600'000, t_delta / 60000 % 60, t_delta / 1000 % 60,
                          t_delta % 1000);
    }
    // The readable line shows counts only when both are given, whereas the JSON record writes each
    // one it has.
    std::string tail = done && of ? fmt::format("[{}] {} ({}/{})", event, text, *done, *of)
                                  : fmt::format("[{}] {}", event, text);
    const std::string line = fmt::format("[t={:02}:{:02}:{:02}.{:03}  {}  rss={:.1f}G] {}\n", h, m, s, ms, delta,
                                         static_cast<double>(rss) / 1e9, tail);
    (void)sink.human->write(line);
  }
  // Stops at the maximum, because wrapping to 0 would make flush_locked believe that nothing is
  // waiting.
  if (sink.unflushed < std::numeric_limits<std::uint32_t>::max()) ++sink.unflushed;

  ExtraFields extra = extra_in;
  std::optional<std::string> stage_out;
  auto blank = [](std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; };
  // A stage given by the caller wins. For stage events a blank one counts as absent and the id
  // comes from the message; other events keep even a blank one.
  if (stage && !(event == "stage" && blank(*stage))) stage_out = std::string(*stage);
  else if (event == "stage") stage_out = outcome::canonical_stage_id(text);
  std::optional<std::string> status_out;
  if (status && !(event == "stage" && blank(*status))) {
    status_out = std::string(*status);
  } else if (event == "stage") {
    auto [st, reason] = outcome::classify_stage_status(text);
    status_out = st;
    // Replaces a reason passed in by the caller, which is why the function works on its own copy
    // of extra_in.
    if (reason) extra["reason"] = *reason;
  }

  if (sink.records) {
    // Assembled by hand, which keeps the fields in a fixed order with the extras last; absent
    // optional fields are left out rather than written as null. Keys in extra must differ from the
    // fixed names, or the object would hold a name twice.
    std::string rec = "{\"schema\":\"quillan-progress-v2\"";
    rec += fmt::format(",\"sequence\":{}", sink.sequence);
    rec += ",\"unix_ms\":" + u128_text(unix_ms);
    rec += ",\"elapsed_ms\":" + json_double(elapsed_ms);
    rec += fmt::format(",\"ts_unix_ms\":{},\"t_elapsed_ms\":{},\"t_delta_ms\":{},\"rss_bytes\":{}", ts_unix_ms,
                       t_elapsed, t_delta, rss);
    rec += ",\"event\":";
    quillan::text::append_json_string(rec, event);
    rec += ",\"message\":";
    quillan::text::append_json_string(rec, text);
    if (phase) {
      rec += ",\"phase\":";
      quillan::text::append_json_string(rec, *phase);
    }
    if (stage_out) {
      rec += ",\"stage\":";
      quillan::text::append_json_string(rec, *stage_out);
    }
    if (done) rec += fmt::format(",\"done\":{}", *done);
    if (of) rec += fmt::format(",\"of\":{}", *of);
    if (status_out) {
      rec += ",\"status\":";
      quillan::text::append_json_string(rec, *status_out);
    }
    for (const auto& [k, v] : extra) {
      rec += ',';
      quillan::text::append_json_string(rec, k);
      rec += ':';
      json_value(rec, v);
    }
    rec += "}\n";
    // After a failure the record stream is gone, but flush_locked below still serves the human
    // log.
    if (auto ec = sink.records->write(rec)) (void)abort_locked(sink, ec);
  }
  flush_locked(sink, important);
}

void flush_progress(bool force) {
  std::lock_guard lock(sink_mutex());
  if (sink_state()) flush_locked(*sink_state(), force);
}

std::optional<std::string> abort_progress_sink(const std::error_code& error) {
  std::lock_guard lock(sink_mutex());
  if (!sink_state()) return std::nullopt;
  return abort_locked(*sink_state(), error);
}

void open_progress_sink(const SinkOptions& options) {
  static std::once_flag registered;
  // Process-wide handlers are needed once, however often a sink is opened. With SIGPIPE ignored, a
  // closed pipe makes write fail with EPIPE, which abort_locked reports, instead of killing the
  // process.
  std::call_once(registered, [] {
    std::signal(SIGPIPE, SIG_IGN);
    std::atexit(flush_at_exit);
  });
  std::lock_guard lock(sink_mutex());
  auto& state = sink_state();
  // Replacing the state destroys the old writers, which do not flush themselves, so their bytes
  // must go out first.
  if (state) flush_locked(*state, true);
  Sink sink;
  // A negative descriptor means no record stream. Otherwise it remains the caller's to close.
  if (options.record_fd >= 0) sink.records = std::make_unique<FdWriter>(options.record_fd, false, options.buffer_size);
  if (options.human_log) {
    const int fd = ::open(options.human_log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    // A log that cannot be opened is left out, and the sink works without it.
    if (fd >= 0) sink.human = std::make_unique<FdWriter>(fd, true, options.buffer_size);
  }
  sink.run_folder = options.run_folder;
  sink.echo = options.echo;
  // Elapsed times count from this call, and the new Sink's sequence starts over as well.
  sink.start = sink.last_flush = monotonic_now();
  sink.last_rss = sink.start;
  state = std::move(sink);
}

void close_progress_sink() {
  std::lock_guard lock(sink_mutex());
  auto& state = sink_state();
  if (!state) return;
  // Must come before reset, which discards whatever is still buffered. Stage messages written
  // after the reset go to the pending list again.
  flush_locked(*state, true);
  state.reset();
}

std::vector<std::string> pending_stage_messages() {
  std::lock_guard lock(pending_mutex());
  // Returns a copy made under the lock and leaves the list as it is, so a second call gives the
  // same messages again.
  return pending();
}

}  // namespace quillan::progress
