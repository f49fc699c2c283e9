/*
 * Parses the JSON texts posted by the bar and the page, and stores the overlay with its layers in
 * the job folder. Malformed input yields an empty optional, an Ignored message or a skipped entry
 * rather than an error. page_message() sorts a text and hands on the whole JSON value, from which
 * the smaller readers take their fields. write_overlay_message() clears the earlier layers, writes
 * the new ones and lists them last, so the list names only files that were written.
 */
#include "main/messages.hpp"

#include <tbb/parallel_for.h>

#include "codecs.hpp"
#include "tasks.hpp"
#include "text.hpp"
#include "suite_values.hpp"

namespace brevant::messages {

namespace fs = std::filesystem;

const std::array<std::string_view, 9>& layer_keys() {
    static const std::array<std::string_view, 9> keys = {"grid",         "constellations", "const_lines",
                                                         "const_bounds", "const_names",    "objects",
                                                         "stars",        "moon",           "furniture"};
    return keys;
}

namespace {

std::optional<Json> parse(std::string_view text) {
    Json v = suite::values::parse_json<Json>(text);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// Gives null for a non-object as well as for a missing key, so callers may pass any JSON value.
// The pointer refers into the object and lasts only as long as that stays unchanged.
const Json* member(const Json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    const auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& o, const char* key) {
    const Json* m = member(o, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// The key becomes part of a file name, so text from the page must match one of the fixed keys
// before layer_file() sees it.
bool known_key(std::string_view k) {
    for (auto key : layer_keys())
        if (key == k) return true;
    return false;
}

std::string layer_file(std::string_view key) { return "overlay-" + std::string(key) + ".png"; }

std::string_view payload_of(std::string_view data) {
    const auto at = data.find("base64,");
    // Skips the 7 characters of the marker: "data:image/png;base64,AAAA" gives "AAAA". Text
    // without the marker is taken as bare base64.
    return at == std::string_view::npos ? data : data.substr(at + 7);
}

}  // namespace

std::optional<std::string> bar_command(std::string_view text) {
    const auto v = parse(text);
    if (!v) return std::nullopt;
    return text_member(*v, "bar");
}

PageMessage page_message(std::string_view text, bool setup_page_shown, bool report_shown) {
    PageMessage m;
    auto v = parse(text);
    if (!v) return m;
    if (auto setup = text_member(*v, "setup")) {
        // A text "setup" decides the kind even when it is refused here; a "cmd" in the same
        // message is not tried.
        if (!setup_page_shown) return m;
        m.kind = PageMessage::Kind::Setup;
        m.command = *setup;
    } else if (auto cmd = text_member(*v, "cmd")) {
        if (!report_shown) return m;
        m.kind = PageMessage::Kind::Page;
        m.command = *cmd;
    } else {
        return m;
    }
    // Moved only now, once the command has been copied out; ignored messages leave both fields
    // empty.
    m.value = std::move(*v);
    return m;
}

std::optional<HostChoices> host_choices(const Json& message) {
    const Json* h = member(message, "hosts");
    if (!h || !h->is_object()) return std::nullopt;
    const auto flag = [&](const char* k) {
        const Json* b = member(*h, k);
        return b && b->is_boolean() && b->get<bool>();
    };
    return HostChoices{flag("photoshop"), flag("lightroom"), flag("affinity")};
}

std::optional<StarLookup> star_lookup(const Json& message) {
    const auto id = text_member(message, "id");
    const Json* ra = member(message, "ra");
    const Json* dec = member(message, "dec");
    if (!id || !ra || !dec || !ra->is_number() || !dec->is_number()) return std::nullopt;
    return StarLookup{*id, ra->get<double>(), dec->get<double>()};
}

std::string save_format(const Json& message) { return text_member(message, "format").value_or("jpeg"); }

std::vector<LayerEntry> layer_entries(const Json& layers) {
    std::vector<LayerEntry> out;
    if (!layers.is_array()) return out;
    for (const auto& e : layers) {
        const auto key = text_member(e, "key");
        const auto title = text_member(e, "title");
        const auto data = text_member(e, "data");
        // One bad entry is skipped without losing the others. Empty data and repeated keys still
        // pass here and are dealt with when writing.
        if (!key || !known_key(*key) || !title || !data) continue;
        const std::string trimmed(text::trim(*title));
        if (trimmed.empty()) continue;
        out.push_back({*key, trimmed, *data});
    }
    return out;
}

std::vector<Json> write_overlay_message(const Job& job, const Json& message, bool parallel) {
    // The result is dropped on purpose of the flow below: layers are handled whether or not the
    // overlay was written.
    if (const auto data = text_member(message, "data")) (void)tasks::write_overlay_png(job.dir, *data);
    std::error_code ec;
    // The list goes before the files it names, so an interruption here leaves no list pointing at
    // removed layers. With the error code, a file that is already absent does not throw.
    fs::remove(job.file("overlay-layers.json"), ec);
    for (auto key : layer_keys()) fs::remove(job.file(layer_file(key)), ec);

    const Json* layers = member(message, "layers");
    std::vector<LayerEntry> entries = layers ? layer_entries(*layers) : std::vector<LayerEntry>{};
    // One key named twice writes its file once: the later entry wins.
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t j = i + 1; j < entries.size(); ++j)
            if (entries[j].key == entries[i].key) entries[i].data.clear();
    // Bytes rather than vector<bool>, whose packed bits would make parallel writes to neighbouring
    // entries a data race.
    std::vector<char> kept(entries.size(), 0);
    const auto handle = [&](std::size_t i, const std::optional<std::pair<std::uint32_t, std::uint32_t>>& size) {
        const LayerEntry& e = entries[i];
        // Empty data also marks an entry whose key returns later: for stars, moon, stars the first
        // is skipped and the list reads moon, stars. No two tasks therefore write the same file.
        if (e.data.empty()) return;
        const auto bytes = tasks::decode_base64(payload_of(e.data));
        if (!bytes) return;
        const fs::path out = job.file(layer_file(e.key));
        bool ok;
        // With a known size the decoded bytes are fitted before anything is stored; without one
        // the raw bytes are written first and the file is then fitted in place.
        if (size) {
            ok = tasks::fit_overlay_bytes_to_target(size->first, size->second, *bytes, out, nullptr, false);
        } else {
            ok = job::write_atomic(out, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())) &&
                 tasks::fit_overlay_file_to_input(job.dir, out, false);
        }
        if (!ok) {
            // A fit that fails after the write would otherwise leave an unfitted layer in the job
            // folder.
            std::error_code e2;
            fs::remove(out, e2);
            return;
        }
        kept[i] = 1;
    };
    if (parallel) {
        // The size is read once here and shared by all tasks.
        const auto size = codecs::read_size(job.file("input.tif"), true);
        if (size) {
            const std::optional<std::pair<std::uint32_t, std::uint32_t>> wh = *size;
            // Returns only when every task has finished, so the flags can be read below without a
            // lock.
            tbb::parallel_for(std::size_t(0), entries.size(), [&](std::size_t i) { handle(i, wh); });
        }
    } else {
        for (std::size_t i = 0; i < entries.size(); ++i) handle(i, std::nullopt);
    }
    std::vector<Json> listed;
    // Walking by index keeps the message's order, whichever task finished first.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!kept[i]) continue;
        Json o = Json::object();
        o["key"] = entries[i].key;
        o["file"] = layer_file(entries[i].key);
        o["title"] = entries[i].title;
        listed.push_back(std::move(o));
    }
    // With no layer kept there is no list file at all, since the earlier one was removed above.
    if (!listed.empty()) {
        Json doc = Json::object();
        doc["layers"] = listed;
        job::write_atomic(job.file("overlay-layers.json"), job::compact(doc));
    }
    return listed;
}

}  // namespace brevant::messages
