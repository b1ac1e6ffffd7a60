// The keep-awake assertion as a logind sleep inhibitor, against a private
// message bus with a stand-in logind served from this test.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "platform/linux/system_power.h"
#include "platform/posix/spawn.h"
#include "support/silent_socket.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using kiv::platform::linux::PowerConfig;
using kiv::platform::linux::SleepInhibitor;
using kiv::platform::linux::SystemPower;
namespace posix = kiv::platform::posix;

namespace {

// The failures name the D-Bus error that happened.
const std::string no_bus = "the system bus cannot be reached: ";
// This is a prefix: the bus answers ServiceUnknown when nobody owns the name, and words its own
// explanation after it.
const std::string no_logind =
    "logind cannot be reached: org.freedesktop.DBus.Error.ServiceUnknown: ";
// The full text is known here, since FakeLogind supplies both the error name and "not allowed".
const std::string refused =
    "logind refused the sleep inhibitor: org.freedesktop.DBus.Error.AccessDenied: not allowed";

// The text must be longer than the prefix, so a message that ends at "cannot be reached: " with no
// cause after it does not pass.
bool starts_with(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0 && text.size() > start.size();
}

// A private dbus-daemon on a socket in a temp folder.
class PrivateBus {
public:
    // Each early return leaves ready_ false, which the tests turn into a skip rather than a
    // failure.
    PrivateBus() {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
            return;
        }
        address_ = "unix:path=" + (dir_ / "bus").string();
        posix::SpawnOptions o;
        o.program = "/usr/bin/dbus-daemon";
        // The session configuration lets an ordinary user own the logind name. With --nofork the
        // daemon stays the direct child that the destructor kills, and --print-address=1 writes to
        // the piped stdout.
        o.args = {"--session", "--nofork", "--nopidfile", "--address=" + address_,
                  "--print-address=1"};
        o.env = {{"PATH", "/usr/bin:/bin"}};
        o.out = posix::Stdio::piped();
        auto child = posix::spawn(o);
        if (!child) {
            return;
        }
        daemon_ = std::move(*child);
        // It prints its address once it listens.
        posix::UniqueFd out = daemon_->take_stdout();
        std::string printed;
        pollfd p{out.get(), POLLIN, 0};
        // The 20 seconds apply to each poll, not to the whole loop. A daemon that exits early
        // closes the pipe, read returns 0 and the loop ends without a newline.
        while (printed.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
            char buf[256];
            ssize_t n = ::read(out.get(), buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            printed.append(buf, static_cast<std::size_t>(n));
        }
        // A partial line does not count: the newline is the sign that the whole address was
        // printed.
        ready_ = printed.find('\n') != std::string::npos;
    }
    // The wait after the kill collects the process, so no zombie stays behind. Members are
    // destroyed after this body, so the temp folder with the socket goes once the daemon is dead.
    ~PrivateBus() {
        if (daemon_) {
            (void)daemon_->kill(SIGKILL);
            (void)daemon_->wait();
        }
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

private:
    kiv::test::TempDir dir_;
    std::string address_;
    std::unique_ptr<posix::Child> daemon_;
    bool ready_ = false;
};

// GDBus checks incoming calls against this description, so on_call can unpack four strings without
// testing the types first. The "h" in the reply is an index into the list of descriptors sent
// along, not a descriptor number.
constexpr const char* manager_xml = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/>
      <arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/>
      <arg type="s" name="mode" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
  </interface>
</node>)";

// Serves org.freedesktop.login1.Manager.Inhibit on the bus: hands out the
// write end of a pipe and keeps the read end, so the test sees the
// inhibitor end when the read end reports end of file.
class FakeLogind {
public:
    // The thread starts in the body, when every member is initialised, including those declared
    // after thread_. The constructor returns before the name is owned, so callers wait for
    // owns_name() before using the bus.
    FakeLogind(const std::string& address, bool refuse) : refuse_(refuse) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this, address]() { serve(address); });
    }
    // The join has to come before the loop and context are released, because serve() uses both. If
    // serve() gave up at connecting, the queued call is not run and the join still returns.
    ~FakeLogind() {
        // Queued on the server's own context, so it also ends a loop that
        // has not started running yet.
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        if (read_end_ >= 0) {
            ::close(read_end_);
        }
    }
    // Set from the server thread and read from the test's, hence the atomic.
    bool owns_name() const { return owned_.load(); }
    std::vector<std::string> args() {
        std::lock_guard lock(mutex_);
        return args_;
    }
    // The read end of the pipe whose write end was handed out.
    int read_end() {
        // The result is -1 until a call has been granted. The descriptor stays owned by this
        // object, so callers must not close it.
        std::lock_guard lock(mutex_);
        return read_end_;
    }

private:
    void serve(const std::string& address) {
        // This must come before the registrations below: GDBus delivers method calls and name
        // callbacks to the context that is the thread's default at that moment. Otherwise they
        // would go to the global context, which loop_ does not run.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // owned_ stays false on this path, so a test waiting for the name fails there.
        if (bus == nullptr) {
            g_error_free(error);
            g_main_context_pop_thread_default(context_);
            return;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(manager_xml, nullptr);
        static const GDBusInterfaceVTable vtable = {&FakeLogind::on_call, nullptr, nullptr, {}};
        // The object is registered before the name is requested, so a client that sees the name
        // can already call Inhibit.
        const guint object = g_dbus_connection_register_object(
            bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, this, nullptr, nullptr);
        // The callback is dispatched by the loop, so owned_ becomes true once the loop is running
        // and calls can be answered.
        const guint name = g_bus_own_name_on_connection(
            bus, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<FakeLogind*>(self)->owned_ = true;
            },
            nullptr, this, nullptr);
        // Blocks until the destructor quits the loop. The lines after it undo the setup on the
        // same thread.
        g_main_loop_run(loop_);
        g_bus_unown_name(name);
        g_dbus_connection_unregister_object(bus, object);
        g_dbus_node_info_unref(node);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        g_main_context_pop_thread_default(context_);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeLogind*>(data);
        const gchar *what, *who, *why, *mode;
        // The "&s" format gives pointers into parameters instead of copies. Storing them in args_
        // makes the copies that outlive this call.
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        {
            std::lock_guard lock(self->mutex_);
            self->args_ = {what, who, why, mode};
        }
        // The arguments are recorded before this choice, so a refused call leaves them too. Each
        // path answers the invocation exactly once, and the answer consumes it.
        if (self->refuse_) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.AccessDenied", "not allowed");
            return;
        }
        int fds[2];
        // Close-on-exec matters here: a child process that inherited the write end would hold it
        // open, and the end of file would not come.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation,
                                                       "org.freedesktop.DBus.Error.Failed", "pipe");
            return;
        }
        GUnixFDList* list = g_unix_fd_list_new();
        // The list was empty, so index is 0, and that is the value the "(h)" reply carries.
        const gint index = g_unix_fd_list_append(list, fds[1], nullptr);
        ::close(fds[1]); // the list holds its own copy until it is sent
        {
            // Stored before the reply goes out, so a test that has its assertion in hand finds the
            // descriptor set.
            std::lock_guard lock(self->mutex_);
            self->read_end_ = fds[0];
        }
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation,
                                                                g_variant_new("(h)", index), list);
        g_object_unref(list);
    }

    const bool refuse_;
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    std::atomic<bool> owned_{false};
    // Guards args_ and read_end_, which the server thread writes while the test may read them.
    std::mutex mutex_;
    std::vector<std::string> args_;
    int read_end_ = -1;
};

// End of file on the read end: every write end is closed.
bool writer_gone(int read_end) {
    // The zero timeout makes this a look, not a wait. While a write end is open and nothing is
    // written, poll returns 0 and the answer is false. Once the last one closes, poll reports the
    // hang-up and read returns 0.
    pollfd p{read_end, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
        return false;
    }
    char c;
    return ::read(read_end, &c, 1) == 0;
}

PowerConfig on_bus(const std::string& address) {
    PowerConfig c;
    c.bus_address = address;
    return c;
}

} // namespace

TEST(PowerInhibitor, NoBusMeansNotResponding) {
    kiv::test::TempDir dir;
    SystemPower power(on_bus("unix:path=" + (dir / "nothing-here").string()));
    auto assertion = power.create_assertion("kiv keeps the computer awake");
    ASSERT_FALSE(assertion.ok());
    EXPECT_TRUE(starts_with(assertion.error(), no_bus)) << assertion.error();
}

TEST(PowerInhibitor, ASilentBusHoldsTheCallerOnlyUntilTheDeadline) {
    kiv::test::TempDir dir;
    kiv::test::SilentSocket bus(dir / "bus");
    ASSERT_TRUE(bus.listening());
    PowerConfig config = on_bus(bus.bus_address());
    // A socket that accepts but says nothing never fails by itself, so this deadline has to end
    // the call.
    config.bus_timeout = std::chrono::milliseconds(300);
    auto power = std::make_shared<SystemPower>(config);

    // On a thread of its own, so that a hang fails the test instead of
    // stopping it.
    auto result = std::make_shared<std::optional<std::string>>();
    // The thread holds shared copies of power, result and finished. If it is detached below, it
    // may still be running after this function has returned, and references to locals would
    // dangle.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread call([power, result, finished] {
        auto assertion = power->create_assertion("kiv keeps the Mac awake");
        *result = assertion.ok() ? "held" : assertion.error();
        *finished = true;
    });
    const bool ended = kiv::test::wait_until([&] { return finished->load(); });
    if (!ended) {
        // Destroying a thread that is still joinable would terminate the whole test program.
        call.detach();
        FAIL() << "create_assertion still waits for a bus that never speaks";
    }
    call.join();
    // Shows that the call reached the socket, so the failure comes from the silence and not from a
    // refused connection.
    EXPECT_GE(bus.accepted(), 1);
    // A failure the views can show, whatever its words.
    ASSERT_TRUE(result->has_value());
    EXPECT_NE(**result, "held");
    EXPECT_FALSE((*result)->empty());
}

TEST(PowerInhibitor, BusWithoutLogindMeansNotResponding) {
    PrivateBus bus;
    if (!bus.ready()) {
        GTEST_SKIP() << "dbus-daemon is not available";
    }
    SystemPower power(on_bus(bus.address()));
    auto assertion = power.create_assertion("kiv keeps the computer awake");
    ASSERT_FALSE(assertion.ok());
    EXPECT_TRUE(starts_with(assertion.error(), no_logind)) << assertion.error();
}

TEST(PowerInhibitor, HoldsASleepInhibitorUntilDropped) {
    PrivateBus bus;
    if (!bus.ready()) {
        GTEST_SKIP() << "dbus-daemon is not available";
    }
    FakeLogind logind(bus.address(), false);
    // Without this wait the call could arrive before the name is owned and fail with
    // ServiceUnknown.
    ASSERT_TRUE(kiv::test::wait_until([&]() { return logind.owns_name(); }));

    SystemPower power(on_bus(bus.address()));
    auto assertion = power.create_assertion("kiv keeps the computer awake");
    ASSERT_TRUE(assertion.ok()) << assertion.error();
    // The order is what, who, why and mode. "block" prevents sleep for as long as the descriptor
    // is open, where "delay" would merely postpone it.
    EXPECT_EQ(logind.args(),
              (std::vector<std::string>{"sleep", "kiv", "kiv keeps the computer awake", "block"}));

    const int fd = static_cast<SleepInhibitor&>(**assertion).fd();
    ASSERT_GE(fd, 0);
    // A child holding a copy would keep the inhibitor alive after the app had dropped it.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a child must never inherit it";
    const int read_end = logind.read_end();
    ASSERT_GE(read_end, 0);
    EXPECT_FALSE(writer_gone(read_end)) << "held while the assertion lives";

    // End of file needs every copy of the write end closed. It therefore shows that the assertion
    // gave up its descriptor and that no copy was left with the fake.
    assertion->reset();
    EXPECT_TRUE(kiv::test::wait_until([&]() { return writer_gone(read_end); }))
        << "dropping the assertion closes the inhibitor";
}

TEST(PowerInhibitor, RefusalIsAGeneralError) {
    PrivateBus bus;
    if (!bus.ready()) {
        GTEST_SKIP() << "dbus-daemon is not available";
    }
    FakeLogind logind(bus.address(), true);
    ASSERT_TRUE(kiv::test::wait_until([&]() { return logind.owns_name(); }));

    SystemPower power(on_bus(bus.address()));
    auto assertion = power.create_assertion("kiv keeps the computer awake");
    ASSERT_FALSE(assertion.ok());
    EXPECT_EQ(assertion.error(), refused);
}
