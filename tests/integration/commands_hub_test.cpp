// The lock request through the dispatcher against real hubs: the fake
// assistant's, and a silent one that takes the connection and never
// answers, which must hold up nobody but the caller.

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "hub/http_client.h"
#include "platform/posix/unique_fd.h"
#include "support/wait.h"
#include "unit/commands_fixture.h"

namespace kiv::commands_test {
namespace {

using namespace std::chrono_literals;
using platform::posix::UniqueFd;

// Listens on a loopback port and accepts nothing: connections wait in the
// backlog until the socket closes, which resets them.
class SilentHub {
public:
    SilentHub() {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_.get(), 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return port_; }
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

void resolve_hub(core::Core& core, const core::fs::path& data_dir, std::uint16_t port) {
    core.supervisor.lock()->resolved =
        core::ResolvedHub{data_dir, data_dir / "hub", data_dir / "hub" / "hub.lock", port};
}

TEST(LockGuard, ASilentHubHoldsUpOnlyTheLockRequest) {
    CommandsApp app;
    app.listen("panel");
    SilentHub hub;
    test::write_text(app.dir / "hubdata" / "hub" / "control.token", "secret\n");
    resolve_hub(*app.core, app.dir / "hubdata", hub.port());

    auto lock = app.backend().send_call("panel", "lock_guard", json::object());
    ASSERT_TRUE(lock);
    // The request waits on the blocking pool for an answer that cannot
    // come while the hub is open; meanwhile the main thread and the Core
    // serve other calls. Had the request held either, these answers would
    // come only after it had given up.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(app.call("panel", "snapshot").ok);
        EXPECT_TRUE(app.call("panel", "set_sleep_mode", json{{"mode", "normal"}}).ok);
    }
    EXPECT_FALSE(app.backend().wait_reply("panel", *lock, 100ms)) << "answered before the hub did";

    const std::uint64_t emitted = shell::snapshots_emitted();
    hub.close();
    auto reply = app.backend().wait_reply("panel", *lock);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(rejection(*reply).starts_with(
        "no trustworthy hub answered: no hub answers on port " + std::to_string(hub.port()) + ": "))
        << rejection(*reply);
    // The snapshot was emitted before the rejection; it equals what the
    // page has, so no event of it reaches the page.
    EXPECT_EQ(shell::snapshots_emitted(), emitted + 1);
    EXPECT_EQ(app.page_stream("panel").back(), "reply");
}

TEST(LockGuard, LocksTheFakeHubAndAnswersTheSnapshot) {
    test::FakeAssistant fake;
    CommandsApp app;
    app.listen("settings");
    auto child = fake.start_hub_elsewhere();
    ASSERT_TRUE(
        test::wait_until([&] { return hub::get_hub_json(fake.port(), "/health").has_value(); }));
    app.core->supervisor.lock()->resolved =
        core::ResolvedHub{fake.data_dir(), fake.hub_dir(), fake.lock(), fake.port()};

    Reply reply = app.call("settings", "lock_guard");
    ASSERT_TRUE(reply.ok) << body_text(reply);
    EXPECT_EQ(reply.json()["version"], "1.2.3");
    EXPECT_EQ(app.page_stream("settings"), (std::vector<std::string>{"reply", "event", "reply"}));
    EXPECT_EQ(fake.guard_requests().size(), 1u);
    EXPECT_EQ(app.log().back(), "guard: locked from the app (Lock now)");
}

} // namespace
} // namespace kiv::commands_test
