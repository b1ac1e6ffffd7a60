#include "platform/linux/system_power.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/posix/captured_run.h"
#include "platform/posix/spawn.h"
#include "platform/posix/threads.h"

namespace kiv::platform::linux {

namespace {

// sudo and pmset get nothing of the app's environment; a fixed PATH lets
// them (and any helper they run) find the basic tools.
std::map<std::string, std::string> command_env() {
    return {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
}

posix::SpawnOptions captured(const fs::path& program, std::vector<std::string> args) {
    posix::SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.env = command_env();
    o.in = posix::Stdio::null_device();
    o.out = posix::Stdio::piped();
    o.err = posix::Stdio::piped();
    return o;
}

bool succeeded(const posix::CapturedRun& run) {
    return !run.timed_out && !run.over_cap_text() && posix::exit_code_of(run.status) == 0;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

// One deadline for all the talking to the system bus: connecting (which
// waits for the bus to speak first) has no time limit of its own, so a
// thread cancels every call at the deadline. A bus that accepts and then
// stays silent can hold the caller (the main thread, at start-up) only
// until then.
class BusDeadline {
public:
    explicit BusDeadline(std::chrono::milliseconds limit)
        : end_(std::chrono::steady_clock::now() + limit), cancellable_(g_cancellable_new()) {
        int done[2];
        if (::pipe2(done, O_CLOEXEC) == 0) {
            done_read_.reset(done[0]);
            done_write_.reset(done[1]);
            auto watch = posix::start_named_thread("kiv-power-bus", [this] { watch_deadline(); });
            if (watch) {
                watch_ = std::move(*watch);
                return;
            }
        }
        // Without the watch nothing could end a silent bus's wait.
        g_cancellable_cancel(cancellable_);
    }
    ~BusDeadline() {
        if (watch_.joinable()) {
            done_write_.reset(); // wakes the watch: the calls are over
            watch_.join();
        }
        g_object_unref(cancellable_);
    }
    BusDeadline(const BusDeadline&) = delete;
    BusDeadline& operator=(const BusDeadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    // What is left of the deadline, as a D-Bus call's own time-out.
    gint remaining_ms() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end_ - std::chrono::steady_clock::now());
        return static_cast<gint>(
            std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, G_MAXINT));
    }

private:
    void watch_deadline() {
        while (std::chrono::steady_clock::now() < end_) {
            pollfd done{done_read_.get(), POLLIN, 0};
            if (::poll(&done, 1, remaining_ms()) > 0) {
                return;
            }
        }
        g_cancellable_cancel(cancellable_);
    }

    const std::chrono::steady_clock::time_point end_;
    GCancellable* const cancellable_;
    posix::UniqueFd done_read_;
    posix::UniqueFd done_write_;
    std::thread watch_;
};

bool unreachable(const GError* e) {
    if (e == nullptr) {
        return true;
    }
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        case G_DBUS_ERROR_UNKNOWN_METHOD:
            return true;
        default:
            return false;
        }
    }
    // Connection-level failures (no socket, refused, closed, timed out).
    return e->domain == G_IO_ERROR;
}

} // namespace

namespace {

// The text of a failed assertion: what failed and the D-Bus error that
// said so ("<what>: <error name>: <message>").
std::string assertion_error_text(const char* what, const GError* error) {
    if (error == nullptr) {
        return what;
    }
    // A D-Bus error from the other side comes as "GDBus.Error:<name>:
    // <message>"; it is shown as "<name>: <message>".
    gchar* name =
        g_dbus_error_is_remote_error(error) ? g_dbus_error_get_remote_error(error) : nullptr;
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string text = std::string(what) + ": " +
                       (name != nullptr ? std::string(name) + ": " : "") +
                       (copy->message != nullptr ? copy->message : "");
    g_error_free(copy);
    g_free(name);
    return text;
}

} // namespace

base::Status SystemPower::set_disablesleep(bool on) {
    auto run = posix::run_captured(captured(config_.sudo, {"-n", config_.pmset.string(), "-a",
                                                           "disablesleep", on ? "1" : "0"}),
                                   config_.command_limit);
    if (!run) {
        return base::fail("sudo could not be run: " + run.error());
    }
    if (succeeded(*run)) {
        return {};
    }
    if (auto over = run->over_cap_text()) {
        return base::fail("sudo failed: " + *over);
    }
    const std::string err = base::utf8_lossy(run->err);
    const std::vector<std::string_view> lines = base::split_lines(err);
    if (lines.empty()) {
        return base::fail("sudo failed");
    }
    return base::fail(std::string(base::trim(lines.front())));
}

SleepDisabled SystemPower::read_sleep_disabled() {
    auto run = posix::run_captured(captured(config_.pmset, {"-g"}), config_.command_limit);
    if (!run || !succeeded(*run)) {
        return SleepDisabled::unknown;
    }
    const std::string out = base::utf8_lossy(run->out);
    for (std::string_view line : base::split_lines(out)) {
        // The first two words at white space.
        auto next_word = [&line]() {
            std::size_t start = 0;
            while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) {
                ++start;
            }
            std::size_t end = start;
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) {
                ++end;
            }
            std::string_view word = line.substr(start, end - start);
            line.remove_prefix(end);
            return word;
        };
        if (next_word() == "SleepDisabled" && next_word() == "1") {
            return SleepDisabled::yes;
        }
    }
    return SleepDisabled::no;
}

bool SystemPower::lid_rule_installed() {
    struct stat st {};
    return ::stat(config_.rule_file.c_str(), &st) == 0;
}

base::Result<std::unique_ptr<SleepAssertion>>
SystemPower::create_assertion(const std::string& name) {
    GError* raw = nullptr;
    const BusDeadline deadline(config_.bus_timeout);
    std::string address = config_.bus_address;
    if (address.empty()) {
        gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
        ErrorPtr error(raw);
        if (system == nullptr) {
            return base::fail(assertion_error_text("the system bus is unknown", error.get()));
        }
        address = system;
        g_free(system);
    }

    // A private connection: the shared system-bus connection would end the
    // whole process if the bus went away.
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, deadline.cancellable(), &raw));
    if (!bus) {
        ErrorPtr error(raw);
        return base::fail(assertion_error_text("the system bus cannot be reached", error.get()));
    }

    const std::string why = g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)
                                ? name
                                : base::utf8_lossy(name);
    GUnixFDList* raw_fds = nullptr;
    std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", "kiv", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, deadline.remaining_ms(), nullptr, &raw_fds, deadline.cancellable(),
        &raw));
    std::unique_ptr<GUnixFDList, ObjectUnref> fds(raw_fds);
    // The inhibitor lives as long as its descriptor, not the connection.
    g_dbus_connection_close_sync(bus.get(), deadline.cancellable(), nullptr);

    if (!reply) {
        ErrorPtr error(raw);
        return base::fail(assertion_error_text(unreachable(error.get())
                                                   ? "logind cannot be reached"
                                                   : "logind refused the sleep inhibitor",
                                               error.get()));
    }

    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    gint count = 0;
    gint* stolen = fds ? g_unix_fd_list_steal_fds(fds.get(), &count) : nullptr;
    posix::UniqueFd kept;
    for (gint i = 0; i < count; ++i) {
        // A child spawned meanwhile must never inherit it: an inherited
        // copy would keep the machine awake after the app let go.
        (void)::fcntl(stolen[i], F_SETFD, FD_CLOEXEC);
        if (i == index) {
            kept.reset(stolen[i]);
        } else {
            ::close(stolen[i]);
        }
    }
    g_free(stolen);
    if (!kept) {
        return base::fail("logind answered without an inhibitor");
    }
    return std::unique_ptr<SleepAssertion>(std::make_unique<SleepInhibitor>(std::move(kept)));
}

} // namespace kiv::platform::linux
