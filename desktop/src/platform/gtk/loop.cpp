// The GLib main loop with the event queue's source, and the native file
// dialogs.
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <csignal>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "platform/window.hpp"

namespace brevant::platform {

// The queue source: ready once woken, until the loop drained it.
struct MainLoop::State {
    GMainLoop* loop = nullptr;
    GSource* source = nullptr;
    guint tick_id = 0;
    // Atomic because a waker may set it from another thread while the loop's thread reads it.
    std::atomic<bool> woken{false};
    std::function<void()> drain;
    std::function<void()> tick;
    std::function<void()> terminated;
    // Filled at the first on_termination call; a non-empty list also marks the handlers as
    // installed.
    std::vector<guint> signal_ids;
};

namespace {

// GLib allocates this whole struct and hands it back as a GSource pointer, so base must stay the
// first member for the casts below to hold.
struct QueueSource {
    GSource base;
    MainLoop::State* state;
};

// Runs before the loop sleeps. A timeout of -1 sets no deadline for this source, so an idle loop
// sleeps until another source is due or a waker interrupts it.
gboolean queue_prepare(GSource* s, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<QueueSource*>(s)->state->woken.load();
}
// Asked again after the sleep, which is how a wake that arrived during it is noticed.
gboolean queue_check(GSource* s) { return reinterpret_cast<QueueSource*>(s)->state->woken.load(); }
gboolean queue_dispatch(GSource* s, GSourceFunc, gpointer) {
    MainLoop::State* st = reinterpret_cast<QueueSource*>(s)->state;
    // Cleared before draining: a post that arrives while drain runs sets the flag again and gets
    // another dispatch. Clearing it afterwards could wipe out that wake and leave the post
    // waiting.
    st->woken.store(false);
    if (st->drain) st->drain();
    return G_SOURCE_CONTINUE;
}
GSourceFuncs kQueueFuncs = {queue_prepare, queue_check, queue_dispatch, nullptr, nullptr, nullptr};

// GLib calls this from the main loop and not inside the signal handler itself, so the callback may
// allocate, lock and use the toolkit like other loop code.
gboolean on_signal(gpointer data) {
    auto* st = static_cast<MainLoop::State*>(data);
    if (st->terminated) st->terminated();
    return G_SOURCE_CONTINUE;
}

gboolean on_tick(gpointer data) {
    auto* st = static_cast<MainLoop::State*>(data);
    if (st->tick) st->tick();
    return G_SOURCE_CONTINUE;
}

}  // namespace

// The sources get a raw pointer to the state, whose address stays fixed on the heap. The
// constructor only attaches them; drain and tick are first called once the default context is
// iterated, by run or by iterate_until.
MainLoop::MainLoop(std::function<void()> drain, std::function<void()> tick, int tick_ms)
    : state_(std::make_shared<State>()) {
    state_->drain = std::move(drain);
    state_->tick = std::move(tick);
    state_->loop = g_main_loop_new(nullptr, FALSE);
    state_->source = g_source_new(&kQueueFuncs, sizeof(QueueSource));
    // Set before the source is attached, because queue_prepare follows this pointer as soon as the
    // context looks at the source.
    reinterpret_cast<QueueSource*>(state_->source)->state = state_.get();
    g_source_attach(state_->source, nullptr);
    state_->tick_id = g_timeout_add(guint(tick_ms), &on_tick, state_.get());
}

// Each source holds a raw pointer to the state, so all of them are removed here, before the member
// state_ lets go of it.
MainLoop::~MainLoop() {
    for (const guint id : state_->signal_ids) g_source_remove(id);
    g_source_remove(state_->tick_id);
    // Destroying detaches the source from the context; the unref then gives back the reference
    // that g_source_new returned.
    g_source_destroy(state_->source);
    g_source_unref(state_->source);
    g_main_loop_unref(state_->loop);
}

// A later call replaces the callback but adds no second set of signal sources, so one signal still
// gives one call.
void MainLoop::on_termination(std::function<void()> terminated) {
    state_->terminated = std::move(terminated);
    if (!state_->signal_ids.empty()) return;
    for (const int sig : {SIGTERM, SIGHUP, SIGINT})
        state_->signal_ids.push_back(g_unix_signal_add(sig, &on_signal, state_.get()));
}

std::function<void()> MainLoop::waker() {
    // The state outlives every waker that still runs: a post after the loop
    // ended is refused by the queue before it wakes anything.
    std::weak_ptr<State> weak = state_;
    // Holding the state weakly lets a waker be kept longer than the MainLoop: once the state is
    // gone the lock fails and the call does nothing.
    return [weak] {
        if (auto st = weak.lock()) {
            // The flag goes up before the wakeup. In the other order the loop could wake, find the
            // flag still false and go back to sleep.
            st->woken.store(true);
            g_main_context_wakeup(nullptr);
        }
    };
}

void MainLoop::run() { g_main_loop_run(state_->loop); }
void MainLoop::quit() { g_main_loop_quit(state_->loop); }

// Runs the default context in place until done answers true. The condition is tested before the
// deadline, so with a timeout of 0 a condition that already holds gives true, and one that does
// not gives false without a single iteration.
bool iterate_until(const std::function<bool()>& done, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        // The iteration does not block, so the deadline is looked at again even when no event
        // comes; the 2 ms sleep keeps an idle wait from spinning.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

// --- Dialogs ---

namespace {

class NativeDialogs final : public Dialogs {
public:
    explicit NativeDialogs(GtkWindow* parent) : parent_(parent) {}

    std::optional<std::filesystem::path> select_folder(const std::string& title) override {
        GtkFileChooserNative* d =
            gtk_file_chooser_native_new(title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        return run(d);
    }

    std::optional<std::filesystem::path> open_picture(const std::string& title,
                                                      const std::vector<std::string>& extensions) override {
        GtkFileChooserNative* d =
            gtk_file_chooser_native_new(title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        add_filter(GTK_FILE_CHOOSER(d), {"Astro Images", extensions});
        return run(d);
    }

    // A name typed without an extension takes the first one of the format
    // the user picked in the dialog, as the system's own save panel does.
    // Should a file of that full name exist, the dialog comes back with it,
    // so that writing over it is confirmed there.
    std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& name,
                                                   const std::vector<FileFilter>& filters) override {
        return save_file_refusing(title, name, filters, {});
    }

    // A file the caller refuses is refused where the dialog would ask about
    // replacing it: a message names it and the dialog stays for another
    // name. That needs the toolkit's own file dialog (its question about
    // replacing comes from there); without a refusal the system's dialog is
    // used where the toolkit hands the choice to one.
    std::optional<std::filesystem::path> save_file_refusing(const std::string& title, const std::string& name,
                                                            const std::vector<FileFilter>& filters,
                                                            const Refusal& refuse) override {
        // Each round builds a new dialog, so the proposed name and the picked format are kept
        // outside the loop. With "tif" as the picked format's first extension, "m31" becomes
        // "m31.tif"; if that exists, the next dialog opens with "m31.tif", and accepting it
        // returns at once because it now has an extension.
        std::string proposed = name;
        int picked = 0;
        for (;;) {
            GtkFileChooserNative* native = nullptr;
            GtkWidget* own = nullptr;
            if (refuse) {
                own = gtk_file_chooser_dialog_new(title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
                gtk_dialog_set_default_response(GTK_DIALOG(own), GTK_RESPONSE_ACCEPT);
                // The handler gets the address of the caller's refusal. That holds because the
                // dialog is run and destroyed within this call.
                g_signal_connect(own, "confirm-overwrite", G_CALLBACK(&NativeDialogs::on_confirm_overwrite),
                                 const_cast<Refusal*>(&refuse));
            } else {
                native = gtk_file_chooser_native_new(title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr,
                                                     nullptr);
            }
            GtkFileChooser* d = own ? GTK_FILE_CHOOSER(own) : GTK_FILE_CHOOSER(native);
            // This also makes the toolkit emit "confirm-overwrite", on which the refusal depends.
            gtk_file_chooser_set_do_overwrite_confirmation(d, TRUE);
            std::vector<GtkFileFilter*> added;
            // Added in the order of filters, so an index into added is also an index into filters.
            for (const auto& f : filters) added.push_back(add_filter(d, f));
            if (picked > 0 && std::size_t(picked) < added.size())
                gtk_file_chooser_set_filter(d, added[std::size_t(picked)]);
            gtk_file_chooser_set_current_name(d, proposed.c_str());
            std::optional<std::filesystem::path> out;
            const gint answer = own ? gtk_dialog_run(GTK_DIALOG(own)) : gtk_native_dialog_run(GTK_NATIVE_DIALOG(native));
            if (answer == GTK_RESPONSE_ACCEPT) {
                // A choice without a local path gives null; out then stays empty and the caller
                // sees the same result as a cancel.
                if (char* f = gtk_file_chooser_get_filename(d)) {
                    out = std::filesystem::path(f);
                    g_free(f);
                }
                // Compared by pointer while the dialog still holds its filters, so this must come
                // before the dialog is released.
                GtkFileFilter* now = gtk_file_chooser_get_filter(d);
                for (std::size_t i = 0; i < added.size(); ++i)
                    if (added[i] == now) picked = int(i);
            }
            if (own) gtk_widget_destroy(own);
            else g_object_unref(native);
            // Any extension the user typed is kept, even one that is not in the picked format's
            // list.
            if (!out || out->has_extension() || filters.empty()) return out;
            const auto& exts = filters[std::size_t(picked)].extensions;
            if (exts.empty()) return out;
            out->replace_filename(out->filename().string() + "." + exts.front());
            std::error_code ec;
            // symlink_status does not follow links, so a link whose target is missing still counts
            // as an existing name and brings the dialog back.
            if (!std::filesystem::exists(std::filesystem::symlink_status(*out, ec))) return out;
            proposed = out->filename().string();
        }
    }

    // CONFIRM lets the dialog ask its usual question about replacing; SELECT_AGAIN returns the
    // user to the file list with nothing chosen.
    static GtkFileChooserConfirmation on_confirm_overwrite(GtkFileChooser* chooser, gpointer data) {
        const auto& refuse = *static_cast<const Refusal*>(data);
        char* f = gtk_file_chooser_get_filename(chooser);
        if (!f) return GTK_FILE_CHOOSER_CONFIRMATION_CONFIRM;
        const std::filesystem::path chosen(f);
        g_free(f);
        const auto why = refuse(chosen);
        if (!why) return GTK_FILE_CHOOSER_CONFIRMATION_CONFIRM;
        GtkWindow* over = GTK_IS_WINDOW(chooser) ? GTK_WINDOW(chooser) : nullptr;  // the file dialog that asked
        GtkWidget* m = gtk_message_dialog_new(over, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                              GTK_MESSAGE_ERROR,
                                              GTK_BUTTONS_OK, "%s", "This file cannot be written");
        gtk_window_set_title(GTK_WINDOW(m), "Cannot Save Here");
        // The full stop is added here, so the reason is expected without one. Passing it as an
        // argument keeps a percent sign in it from being read as a format.
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(m), "%s.", why->c_str());
        gtk_dialog_run(GTK_DIALOG(m));
        gtk_widget_destroy(m);
        return GTK_FILE_CHOOSER_CONFIRMATION_SELECT_AGAIN;
    }

    // The chooser owns the filter; the returned pointer is borrowed, for comparing or selecting
    // while that chooser lives.
    static GtkFileFilter* add_filter(GtkFileChooser* d, const FileFilter& f) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) {
            // Case-blind: *.[jJ][pP][gG]
            std::string pattern = "*.";
            for (char c : ext) {
                // Characters without case go in bare: "cr2" becomes "*.[cC][rR]2". The folding is
                // ASCII, whatever the locale.
                const char lo = char(g_ascii_tolower(c)), up = char(g_ascii_toupper(c));
                if (lo == up) pattern += c;
                else pattern += std::string("[") + lo + up + "]";
            }
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(d, filter);  // takes the filter
        return filter;
    }

private:
    // Takes over the dialog and releases it on every outcome. A cancel and a choice without a
    // local path both give nothing.
    static std::optional<std::filesystem::path> run(GtkFileChooserNative* d) {
        std::optional<std::filesystem::path> out;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
            if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                out = std::filesystem::path(f);
                g_free(f);
            }
        }
        g_object_unref(d);
        return out;
    }

    // May be null, as native_dialogs passes it; the dialogs then have no parent window.
    GtkWindow* parent_;
};

}  // namespace

// Blocks until the user answers; a cancel gives an empty list.
std::vector<std::filesystem::path> open_files(const std::string& title, const FileFilter& filter) {
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), TRUE);
    NativeDialogs::add_filter(GTK_FILE_CHOOSER(d), filter);
    std::vector<std::filesystem::path> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        // The caller owns both the list and each string in it, so the strings are freed one by one
        // and then the list.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
        for (GSList* f = files; f; f = f->next) {
            out.emplace_back(static_cast<char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
    }
    g_object_unref(d);
    return out;
}

std::unique_ptr<Dialogs> native_dialogs(WebWindow*) {
    // The dialogs stay on their own: the window of the views is not handed out.
    return std::make_unique<NativeDialogs>(nullptr);
}

}  // namespace brevant::platform
