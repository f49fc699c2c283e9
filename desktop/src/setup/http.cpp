// HTTPS transfers: the text GET and the resumable download through the
// system's curl, and the in-process client (libcurl) they fall back to.
// Only https:// addresses are fetched, by either, also after redirects, and
// every transfer verifies TLS against the system's trust anchors or, when
// set, platform::ca_file().
#include <curl/curl.h>
#include <fcntl.h>
#include <csignal>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "setup.hpp"
#include "setup/internal.hpp"

namespace brevant::setup {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Marks where the body ends and curl's status begins in the output of http_get_text. It must match
// the text given to -w there, letter for letter.
constexpr std::string_view kTrailer = "\n__QY_HTTP_CODE__:";

// The system's own curl is preferred to one found on PATH. With neither, the bare name is
// returned, leaving it to the launch to report the problem.
fs::path curl_program() {
    if (is_regular("/usr/bin/curl")) return "/usr/bin/curl";
    return platform::find_on_path("curl").value_or("curl");
}

// The arguments every curl run starts with after its own: https only, the
// trust anchors when set.
std::vector<std::string> safety_args() {
    // The "=" makes https the whole list of allowed protocols instead of an addition to curl's
    // defaults. Redirects have a list of their own, so both options are needed.
    std::vector<std::string> a{"--proto", "=https", "--proto-redir", "=https"};
    if (const auto ca = platform::ca_file()) a.insert(a.end(), {"--cacert", ca->string()});
    return a;
}

// Parses a status of up to five digits, with an optional plus sign: "200" gives 200, while
// "70000", "20x" and an empty text give nothing. The length limit also keeps v from overflowing
// before the range check.
std::optional<std::uint16_t> status_number(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty() || t.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return std::uint16_t(v);
}

// libcurl's global setup has to be done before any handle is made; the once flag lets several
// threads arrive here together and still run it a single time.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What on_write needs for one transfer. The two callbacks are borrowed from client_stream's
// parameters, so the state must not outlive that call.
struct StreamState {
    CURL* h = nullptr;
    const std::function<bool(const StreamHead&)>* on_head;
    const std::function<bool(std::string_view)>* on_data;
    bool head_sent = false;
    // Set when a callback asked to end the transfer. It lets client_stream tell a wanted stop from
    // a failure, as libcurl reports both as an error.
    bool stopped = false;
};

// Gives the caller the status and, if known, the length. head_sent is set before the callback
// runs, so a refusal counts as sent too and the head is not offered twice.
bool send_head(StreamState& s) {
    s.head_sent = true;
    StreamHead head;
    curl_easy_getinfo(s.h, CURLINFO_RESPONSE_CODE, &head.status);
    // libcurl gives -1 for an unknown length, as with a chunked reply; content_length is then left
    // as it was.
    curl_off_t len = -1;
    if (curl_easy_getinfo(s.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
        head.content_length = std::uint64_t(len);
    return (*s.on_head)(head);
}

// Takes the body as it arrives and sends the head just before the first piece. Returning fewer
// bytes than n makes libcurl abort, which is how a false from either callback ends the transfer.
// The ignored second argument is the item size, which libcurl sets to 1, so n is the byte count.
size_t on_write(char* data, size_t, size_t n, void* user) {
    auto& s = *static_cast<StreamState*>(user);
    if (!s.head_sent && !send_head(s)) {
        s.stopped = true;
        return 0;
    }
    if (!(*s.on_data)(std::string_view(data, n))) {
        s.stopped = true;
        return 0;
    }
    return n;
}

// curl's error output as one line: its first (the rest is advice).
std::string curl_error_line(const std::string& err) {
    const std::string t = trimmed(text::utf8_lossy(err));
    return trimmed(std::string_view(t).substr(0, t.find('\n')));
}

}  // namespace

std::expected<void, std::string> check_https(std::string_view url) {
    if (!text::lower_ascii(url.substr(0, 8)).starts_with("https://"))
        return std::unexpected(fmt::format("only https addresses are fetched: {}", url));
    return {};
}

// Runs one transfer in this process and hands the reply to the callbacks. A stop asked for by a
// callback returns success, so the caller must remember for itself that it stopped. got_head tells
// a failure before any reply from one during the body.
std::expected<void, std::string> client_stream(const StreamRequest& rq,
                                               const std::function<bool(const StreamHead&)>& on_head,
                                               const std::function<bool(std::string_view)>& on_data,
                                               bool& got_head) {
    got_head = false;
    if (auto ok = check_https(rq.url); !ok) return ok;
    global_init();
    CURL* h = curl_easy_init();
    if (!h) return std::unexpected("the HTTP client could not start");
    StreamState s{h, &on_head, &on_data};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: application/json, */*");
    std::string range;
    // The range is open-ended: with range_from at 500 the request says "bytes=500-". At 0 no
    // header is sent and the whole file is asked for.
    if (rq.range_from > 0) {
        range = fmt::format("Range: bytes={}-", rq.range_from);
        headers = curl_slist_append(headers, range.c_str());
    }
    curl_easy_setopt(h, CURLOPT_URL, rq.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca;
    if (const auto f = platform::ca_file()) {
        ca = f->string();
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    }
    curl_easy_setopt(h, CURLOPT_USERAGENT, rq.user_agent.c_str());
    // libcurl does not copy the header list, so it has to stay alive until the transfer is over
    // and is freed only after that.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, rq.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, rq.max_redirects);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
    if (rq.limit_seconds > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, rq.limit_seconds);
    // A transfer slower than 1 byte a second for stall_seconds is ended. This catches a dead
    // connection without capping a slow but moving download, which limit_seconds would do.
    if (rq.stall_seconds > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, rq.stall_seconds);
    }
    // Keeps libcurl from using signals for its timeouts, which would not suit a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    std::expected<void, std::string> result;
    // An empty body never brings on_write its first piece, so the head is sent here instead.
    // Without this a caller would not learn the status of such a reply.
    if (rc == CURLE_OK && !s.head_sent) {
        got_head = true;
        if (!send_head(s)) s.stopped = true;
    } else {
        got_head = s.head_sent || status != 0;
    }
    // libcurl's detailed text is preferred; some failures leave the buffer empty, and the general
    // text for the code is used then.
    if (rc != CURLE_OK && !s.stopped)
        result = std::unexpected(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return result;
}

// Collects the whole body in memory on top of client_stream. Both callbacks return true, so the
// transfer is not cut short from here. An HTTP error such as 404 is a normal result with its
// status, not an error.
std::expected<TextResponse, std::string> client_get_text(const std::string& url, const std::string& user_agent,
                                                         unsigned limit_seconds) {
    TextResponse r;
    bool head = false;
    auto got = client_stream({url, user_agent, 0, long(limit_seconds), 0, 10},
                             [&](const StreamHead& h) {
                                 r.status = std::uint16_t(h.status);
                                 return true;
                             },
                             [&](std::string_view d) {
                                 r.body.append(d);
                                 return true;
                             },
                             head);
    // Without a head there was no reply, so the bare connection error is passed on. Once there was
    // one, the message names the status too.
    if (!got && !head) return std::unexpected(got.error());
    if (!got) return std::unexpected(fmt::format("read failed (HTTP {}): {}", r.status, got.error()));
    if (!text::is_utf8(r.body)) return std::unexpected(fmt::format("read failed (HTTP {}): the body is not text", r.status));
    return r;
}

// Tries the curl program first and uses client_get_text when curl cannot be started or brings no
// usable status. The -f option is left out, so a 404 comes back with its body and status for the
// caller to judge.
std::expected<TextResponse, std::string> http_get_text(const std::string& url, const std::string& user_agent,
                                                       unsigned limit_seconds) {
    if (auto ok = check_https(url); !ok) return std::unexpected(ok.error());
    std::vector<std::string> args{"-sS", "-L", "--http1.1", "--noproxy", "127.0.0.1,localhost", "--connect-timeout",
                                  "8", "--max-time", std::to_string(limit_seconds), "-A", user_agent, "-H",
                                  "Accept: application/json", "-w", "\n__QY_HTTP_CODE__:%{http_code}"};
    for (auto& a : safety_args()) args.push_back(a);
    args.insert(args.end(), {"--url", url});
    auto ran = platform::run_child({curl_program(), std::move(args), {}});
    if (!ran) return client_get_text(url, user_agent, limit_seconds);
    const std::string out = text::utf8_lossy(ran->out);
    // The search runs from the end because the body could contain the same marker; the last one is
    // curl's. An output of "{}" followed by the marker and "200" yields the body "{}" and status
    // 200. curl prints 000 when it had no reply, which counts as no status.
    if (const auto at = out.rfind(kTrailer); at != std::string::npos) {
        const auto code = status_number(text::trim(std::string_view(out).substr(at + kTrailer.size())));
        if (code && *code != 0) return TextResponse{*code, out.substr(0, at)};
    }
    if (ran->signalled || ran->status != 0) {
        // curl's message is kept while the client tries, and is preferred over the client's own
        // when that fails too.
        const std::string curl_error = curl_error_line(ran->err);
        auto client = client_get_text(url, user_agent, limit_seconds);
        if (client) return client;
        if (!curl_error.empty()) return std::unexpected(curl_error);
        return client_get_text(url, user_agent, limit_seconds);
    }
    return client_get_text(url, user_agent, limit_seconds);
}

// Downloads into the destination with curl, going on from a partial file when there is one.
// Progress is the file's size on disk, so a resumed download starts its reports from the bytes
// already there.
std::expected<void, std::string> curl_download_file(const std::string& url, const fs::path& destination,
                                                    const std::string& user_agent, unsigned limit_seconds,
                                                    const catalogs::ProgressFn& progress) {
    if (auto ok = check_https(url); !ok) return ok;
    std::error_code ec;
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    const bool resume = file_length(destination) > 0;
    // Attempt 0 resumes and attempt 1 starts afresh; a missing or empty file goes straight to 1.
    // Only a refused resume leads from the first to the second.
    for (int attempt = resume ? 0 : 1; attempt < 2; ++attempt) {
        const bool resuming = attempt == 0;
        std::vector<std::string> args{"-fsSL", "--http1.1", "--noproxy", "127.0.0.1,localhost", "--connect-timeout",
                                      "15", "--max-time", std::to_string(limit_seconds), "--no-buffer", "--speed-limit", "1",
                                      "--speed-time", std::to_string(kStallLimit.count()), "-A", user_agent, "-o",
                                      text::utf8_lossy(destination.string())};
        // "-C -" lets curl work out the offset from the file's length. A fresh start removes the
        // file first, so the old length is not reported as progress.
        if (resuming) args.insert(args.end(), {"-C", "-"});
        else fs::remove(destination, ec);
        for (auto& a : safety_args()) args.push_back(a);
        args.insert(args.end(), {"--url", url});
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected("curl launch failed: " + errno_text(errno));
        auto pid = platform::spawn_child({curl_program(), std::move(args), {}}, p[1]);
        ::close(p[1]);
        if (!pid) {
            ::close(p[0]);
            return std::unexpected("curl launch failed: " + pid.error());
        }
        std::string err_text;
        // Empties the pipe while curl runs, since a full one would block it. The read ends when
        // the last write end is closed, which is why the parent gives up its own copy right after
        // the launch.
        std::thread reader([&, fd = p[0]] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) err_text.append(buf, std::size_t(n));
                else if (n == 0 || errno != EINTR) break;
            }
            ::close(fd);
        });
        std::optional<platform::ChildOutcome> end;
        for (;;) {
            auto state = platform::child_ended(*pid);
            if (!state) {
                // The child is killed before the join so that its end of the pipe closes and the
                // reader can finish. Returning with the thread unjoined would end the whole
                // program.
                platform::signal_process(*pid, SIGKILL);
                (void)platform::reap_child(*pid);
                reader.join();
                return std::unexpected("curl wait failed: " + state.error());
            }
            if (*state) break;
            if (progress) progress(file_length(destination));
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        auto reaped = platform::reap_child(*pid);
        // err_text is written by the reader thread and may be read only after this join.
        reader.join();
        const std::string err = curl_error_line(err_text);
        // The loop leaves without a report once the child has ended, so this one gives the final
        // size.
        if (progress) progress(file_length(destination));
        if (!reaped) return std::unexpected("curl wait failed: " + reaped.error());
        if (!reaped->signalled && reaped->status == 0) return {};
        // curl exits with 33 when the server does not support the range request. Other failures
        // return at once and leave the partial file for a later resume.
        if (resuming && !reaped->signalled && reaped->status == 33) continue;
        if (!err.empty()) return std::unexpected(err);
        return std::unexpected(fmt::format("curl exited with {}", reaped->signalled ? -1 : reaped->status));
    }
    return std::unexpected("curl exited with 33");
}

}  // namespace brevant::setup
