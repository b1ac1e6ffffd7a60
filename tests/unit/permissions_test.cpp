/*
 * Checks how the shell reads, requests and words the camera, microphone and notification
 * permissions, and how it opens the system's settings for them. Most tests set fields on a
 * ScriptedPrivacy, hand it to query_permission with a Logged sink and short waits, then compare
 * the returned access, the recorded calls and the log lines. The order of the calls matters, as it
 * shows whether a status was read, a prompt shown and the status read once more. The later tests
 * run a ShellApp and follow the settings actions to a pane, a dialog or the system opener.
 */
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/privacy.h"
#include "shell/opener.h"
#include "shell/permissions.h"
#include "windows_fixture.h"

namespace kiv::shell_test {
namespace {

using namespace std::chrono_literals;
using platform::MediaType;
using shell::Access;
using shell::Permission;
using shell::query_permission;
namespace media = platform::media_authorization;
namespace notes = platform::notification_authorization;

// The system's answers as scripted. A request's answer is given at once, on
// another thread, never, or by dropping the handler unanswered; answering
// can also change the status (as the user's choice does).
class ScriptedPrivacy final : public platform::Privacy {
public:
    // The last two both leave a waiting caller without an answer, but differ in whether the
    // handler still exists while it waits.
    enum class Reply { at_once, from_thread, never, dropped };

    // Both start undecided, so a request leads to a prompt unless the test sets another status
    // first.
    std::int64_t camera = media::not_determined;
    std::int64_t microphone = media::not_determined;
    bool bundle = true;
    std::int64_t notifications = notes::not_determined;
    // Settings reads and permission requests are scripted apart, so a test can withhold the answer
    // to one and still let the other arrive.
    Reply settings_reply = Reply::at_once;
    Reply request_reply = Reply::at_once;
    // Decides both the bool given to the handler and the status written, so the two agree. It has
    // no effect while request_reply is never or dropped.
    bool user_grants = true;
    // When set, opening a pane fails with this text, though the address is still recorded in
    // panes.
    std::optional<std::string> pane_error;

    // What was asked, in order. Asking for the bundle or opening a pane leaves no entry here.
    // Tests read the list without the lock, once the query has returned.
    std::vector<std::string> calls;
    std::vector<std::string> panes;

    // Destroying a std::thread that is still joinable ends the program, so each one is joined
    // first. The members still exist at that point, so a handler that is running late finds the
    // script whole.
    ~ScriptedPrivacy() override {
        for (auto& t : threads_) {
            t.join();
        }
    }

    // Reads the field at the moment of the call, so a second read after a request sees the user's
    // new choice.
    std::int64_t media_authorization_status(MediaType type) override {
        record(type == MediaType::video ? "status video" : "status audio");
        return type == MediaType::video ? camera : microphone;
    }
    void request_media_access(MediaType type, platform::UniqueFunction<void(bool)> done) override {
        record(type == MediaType::video ? "request video" : "request audio");
        // A reference, so that the assignment below changes the scripted status itself and not a
        // copy.
        std::int64_t& status = type == MediaType::video ? camera : microphone;
        if (request_reply != Reply::never && request_reply != Reply::dropped) {
            // Written before the handler runs or its thread starts, so a caller that reads the
            // status again on hearing the answer sees the new value without a race.
            status = user_grants ? media::authorized : media::denied;
        }
        answer(std::move(done), user_grants);
    }
    bool is_app_bundle() override { return bundle; }
    void notification_settings(platform::UniqueFunction<void(std::int64_t)> done) override {
        record("settings");
        reply(settings_reply, std::move(done), notifications);
    }
    void request_notification_authorization(std::int64_t options,
                                            platform::UniqueFunction<void(bool)> done) override {
        // The options are recorded as a decimal number, which lets a test check exactly what was
        // asked for: 7 becomes "request notifications 7".
        record("request notifications " + std::to_string(options));
        if (request_reply != Reply::never && request_reply != Reply::dropped) {
            notifications = user_grants ? notes::authorized : notes::denied;
        }
        answer(std::move(done), user_grants);
    }
    base::Status open_settings_pane(const std::string& address) override {
        panes.push_back(address);
        if (pane_error) {
            return base::fail(*pane_error);
        }
        return {};
    }

private:
    // The lock keeps the list whole if calls come in from more than one thread.
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls.push_back(std::move(call));
    }
    // Media and notification requests share request_reply; only notification_settings goes by
    // settings_reply.
    void answer(platform::UniqueFunction<void(bool)> done, bool granted) {
        reply(request_reply, std::move(done), granted);
    }
    // T is std::int64_t for a settings status and bool for a request's answer.
    template <class T>
    void reply(Reply how, platform::UniqueFunction<void(T)> done, T value) {
        switch (how) {
        case Reply::at_once:
            // Runs the handler inside the request itself, so the code under test must cope with an
            // answer that comes before its own call has returned.
            done(value);
            break;
        case Reply::from_thread:
            // The lambda owns the handler and a copy of the value, because reply returns while the
            // thread may still be running.
            threads_.emplace_back([done = std::move(done), value]() mutable { done(value); });
            break;
        case Reply::never:
            // Keeps the handler alive: the answer simply never comes.
            kept_.push_back(std::make_shared<platform::UniqueFunction<void(T)>>(std::move(done)));
            break;
        // The handler is a by-value parameter, so leaving it alone here destroys it uncalled once
        // reply is done.
        case Reply::dropped:
            break;
        }
    }

    std::mutex mutex_;
    std::vector<std::thread> threads_;
    // A shared_ptr<void> lets handlers of both argument types share one list and still destroys
    // each by its real type.
    std::vector<std::shared_ptr<void>> kept_;
};

// The function from log() holds a pointer to this object, so a Logged must outlive the query it
// serves. It has no lock and expects its lines from one thread at a time.
struct Logged {
    std::vector<std::string> lines;
    shell::PermissionLog log() {
        return [this](std::string line) {
            lines.push_back(std::move(line));
        };
    }
};

// Short, so that tests whose answer stays away end soon. An answer given from another thread has
// to arrive within these 50 ms too.
constexpr shell::PermissionWaits short_waits{50ms, 50ms};

TEST(Permissions, SystemNumbersMapToAccessWords) {
    // Besides the four known statuses, 4 and -1 check that a number outside the range becomes
    // unsupported instead of being cast to some Access.
    const std::vector<std::pair<std::int64_t, Access>> media_cases = {
        {0, Access::not_determined}, {1, Access::restricted},  {2, Access::denied},
        {3, Access::granted},        {4, Access::unsupported}, {-1, Access::unsupported}};
    for (auto [number, access] : media_cases) {
        EXPECT_EQ(shell::access_from_media_status(number), access) << number;
    }
    // The numbers mean different things here than for media: 1 is denied, not restricted, and 2, 3
    // and 4 all count as granted.
    const std::vector<std::pair<std::int64_t, Access>> note_cases = {
        {0, Access::not_determined}, {1, Access::denied},  {2, Access::granted},
        {3, Access::granted},        {4, Access::granted}, {5, Access::unsupported},
        {-1, Access::unsupported}};
    for (auto [number, access] : note_cases) {
        EXPECT_EQ(shell::access_from_notification_status(number), access) << number;
    }
    const std::vector<std::pair<std::string, std::string>> words = {
        {"granted", "Granted"},
        {"denied", "Denied"},
        {"restricted", "Restricted"},
        {"not_determined", "NotDetermined"},
        {"unsupported", "Unsupported"}};
    // The cast ties the table to the order of the enum: Access must number granted, denied,
    // restricted, not_determined and unsupported from 0 to 4, or the words no longer match.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(shell::access_word(static_cast<Access>(i)), words[i].first);
        EXPECT_EQ(shell::access_log_name(static_cast<Access>(i)), words[i].second);
    }
}

TEST(Permissions, PermissionArgumentIsReadStrictly) {
    // The doubled braces build a JSON object with one key, so the last case is {"camera": null}, a
    // second accepted spelling of "camera". A single pair of braces would make an array.
    const std::vector<std::pair<nlohmann::json, std::optional<Permission>>> good = {
        {"camera", Permission::camera},
        {"microphone", Permission::microphone},
        {"notifications", Permission::notifications},
        {{{"camera", nullptr}}, Permission::camera},
    };
    for (const auto& [value, permission] : good) {
        auto parsed = shell::parse_permission(value);
        ASSERT_TRUE(parsed) << value.dump() << ": " << parsed.error();
        EXPECT_EQ(*parsed, *permission);
    }
    // The texts are compared in full, so a change of wording breaks this test. Case matters, no
    // prefix is accepted, and an object needs exactly one key whose value is null.
    const std::vector<std::pair<nlohmann::json, std::string>> bad = {
        {"Camera",
         "unknown variant `Camera`, expected one of `camera`, `microphone`, `notifications`"},
        {"cam", "unknown variant `cam`, expected one of `camera`, `microphone`, `notifications`"},
        {2, "invalid type: integer `2`, expected enum Permission"},
        {nullptr, "invalid type: null, expected enum Permission"},
        {{{"camera", 1}}, "invalid type: integer `1`, expected unit"},
        {nlohmann::json::object(), "invalid value: map, expected map with a single key"},
        {{{"camera", nullptr}, {"microphone", nullptr}},
         "invalid value: map, expected map with a single key"},
    };
    for (const auto& [value, error] : bad) {
        auto parsed = shell::parse_permission(value);
        ASSERT_FALSE(parsed) << value.dump();
        EXPECT_EQ(parsed.error(), error);
    }
}

TEST(Permissions, QueriesReadWithoutAskingOrLogging) {
    ScriptedPrivacy privacy;
    privacy.camera = media::authorized;
    privacy.microphone = media::not_determined;
    // Provisional is not the plain authorized status, yet it has to come out as granted.
    privacy.notifications = notes::provisional;
    Logged logged;
    EXPECT_EQ(query_permission(privacy, Permission::camera, false, logged.log(), short_waits),
              Access::granted);
    EXPECT_EQ(query_permission(privacy, Permission::microphone, false, logged.log(), short_waits),
              Access::not_determined);
    EXPECT_EQ(
        query_permission(privacy, Permission::notifications, false, logged.log(), short_waits),
        Access::granted);
    // One read per query and no "request" entry, although the microphone is still undecided: the
    // false argument alone must hold back the prompt.
    EXPECT_EQ(privacy.calls,
              (std::vector<std::string>{"status video", "status audio", "settings"}));
    EXPECT_TRUE(logged.lines.empty());
}

TEST(Permissions, ARequestAsksOnlyWhileUndecided) {
    ScriptedPrivacy privacy;
    privacy.microphone = media::denied;
    Logged logged;
    EXPECT_EQ(query_permission(privacy, Permission::microphone, true, logged.log(), short_waits),
              Access::denied);
    // The denied status is final for the app, so the query ends after one read. The outcome is
    // still logged, because it was a request.
    EXPECT_EQ(privacy.calls, std::vector<std::string>{"status audio"});
    EXPECT_EQ(logged.lines, std::vector<std::string>{"setup wizard: asked for Microphone: Denied"});

    // First time: the prompt, answered from another thread.
    privacy.request_reply = ScriptedPrivacy::Reply::from_thread;
    EXPECT_EQ(query_permission(privacy, Permission::camera, true, logged.log(), short_waits),
              Access::granted);
    EXPECT_EQ(logged.lines.back(), "setup wizard: asked for Camera: Granted");

    // Refused: the status is read again.
    privacy.camera = media::not_determined;
    // The reply still comes from another thread, as set above; only the answer changes to a
    // refusal.
    privacy.user_grants = false;
    EXPECT_EQ(query_permission(privacy, Permission::camera, true, logged.log(), short_waits),
              Access::denied);
    // The request itself would leave "request video" as the last entry. Ending on "status video"
    // shows that the refusal's bool was not taken as the final word.
    EXPECT_EQ(privacy.calls.back(), "status video");
}

TEST(Permissions, NoAnswerInTimeReadsTheStatusAgain) {
    for (auto reply : {ScriptedPrivacy::Reply::never, ScriptedPrivacy::Reply::dropped}) {
        ScriptedPrivacy privacy;
        privacy.request_reply = reply;
        Logged logged;
        EXPECT_EQ(query_permission(privacy, Permission::camera, true, logged.log(), short_waits),
                  Access::not_determined);
        // With both replies the script leaves camera untouched, so the second read finds it
        // undecided still. That is why the result is not_determined and not denied.
        EXPECT_EQ(privacy.calls,
                  (std::vector<std::string>{"status video", "request video", "status video"}));
        EXPECT_EQ(logged.lines,
                  std::vector<std::string>{"setup wizard: asked for Camera: NotDetermined"});
    }
}

TEST(Permissions, Notifications) {
    // Outside an app bundle: unsupported without asking, logged for a request.
    {
        ScriptedPrivacy privacy;
        privacy.bundle = false;
        Logged logged;
        EXPECT_EQ(
            query_permission(privacy, Permission::notifications, true, logged.log(), short_waits),
            Access::unsupported);
        // Not even the settings were read: the bundle check has to come before the first call to
        // the notification service.
        EXPECT_TRUE(privacy.calls.empty());
        EXPECT_EQ(logged.lines,
                  std::vector<std::string>{"setup wizard: asked for Notifications: Unsupported"});
    }
    // Undecided: asked with badge, sound and alert.
    {
        ScriptedPrivacy privacy;
        Logged logged;
        EXPECT_EQ(
            query_permission(privacy, Permission::notifications, true, logged.log(), short_waits),
            Access::granted);
        // 7 is the three option bits 1, 2 and 4 together. A granted answer is taken as it is, with
        // no second read of the settings.
        EXPECT_EQ(privacy.calls, (std::vector<std::string>{"settings", "request notifications 7"}));
    }
    // Refused: the settings are read again.
    {
        ScriptedPrivacy privacy;
        privacy.user_grants = false;
        Logged logged;
        EXPECT_EQ(
            query_permission(privacy, Permission::notifications, true, logged.log(), short_waits),
            Access::denied);
        // Only the refusal adds the closing "settings" entry; the read returns denied, which the
        // script stored before it answered.
        EXPECT_EQ(privacy.calls,
                  (std::vector<std::string>{"settings", "request notifications 7", "settings"}));
    }
    // Settings that never arrive: unsupported.
    {
        ScriptedPrivacy privacy;
        privacy.settings_reply = ScriptedPrivacy::Reply::never;
        // Calls the status read directly with its own wait, which runs out here after 50 ms.
        EXPECT_EQ(shell::notification_status(privacy, 50ms), Access::unsupported);
        privacy.settings_reply = ScriptedPrivacy::Reply::from_thread;
        privacy.notifications = notes::denied;
        // The 10 s are only an upper limit. The answer from the thread ends the wait early, and
        // the generous limit keeps a slow machine from failing the test.
        EXPECT_EQ(shell::notification_status(privacy, 10s), Access::denied);
    }
}

TEST(Permissions, LinuxHasNoSuchPermissions) {
    platform::linux::Privacy privacy;
    Logged logged;
    for (auto p : {Permission::camera, Permission::microphone, Permission::notifications}) {
        for (bool request : {false, true}) {
            EXPECT_EQ(query_permission(privacy, p, request, logged.log()), Access::unsupported);
        }
    }
    // Three permissions queried twice make six queries, but only the three with request set are
    // logged.
    EXPECT_EQ(logged.lines.size(), 3u);
    EXPECT_FALSE(privacy.open_settings_pane(shell::privacy_pane_address(Permission::camera)));
}

TEST(Permissions, PanesOpenThroughThePrivacyService) {
    ShellApp s;
    // The test keeps its own shared_ptr, so it can read panes and set pane_error while the app
    // uses the same object.
    auto privacy = std::make_shared<ScriptedPrivacy>();
    s.on_main([&] { s.services->privacy = privacy; });
    // The panes are read right after this block, so the test relies on on_main having finished the
    // calls by the time it returns.
    s.on_main([&] {
        shell::open_permission_settings(s.app(), *s.services, Permission::camera);
        shell::open_permission_settings(s.app(), *s.services, Permission::microphone);
        shell::open_permission_settings(s.app(), *s.services, Permission::notifications);
        shell::open_camera_privacy_settings(s.app(), *s.services);
    });
    // The first and last addresses are the same: the camera action and the general action for the
    // camera must lead to one pane.
    EXPECT_EQ(privacy->panes,
              (std::vector<std::string>{
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera",
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
                  "x-apple.systempreferences:com.apple.Notifications-Settings.extension",
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera"}));

    privacy->pane_error = "no such pane";
    s.on_main([&] {
        shell::open_permission_settings(s.app(), *s.services, Permission::microphone);
        shell::open_camera_privacy_settings(s.app(), *s.services);
    });
    // Both actions fail, and each logs one line in call order. Counting from the end leaves out
    // whatever the app logged earlier.
    const auto lines = s.log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "the privacy settings could not be opened: no such pane");
    EXPECT_EQ(lines.back(), "the camera settings could not be opened: no such pane");
}

// Linux keeps no privacy settings to open: the camera action tells the
// user what grants the camera instead, in a dialog that does not wait.
TEST(Permissions, WithoutPrivacySettingsTheCameraActionShowsTheAdvice) {
    ShellApp s;
    s.on_main([&] { s.services->privacy = std::make_shared<platform::linux::Privacy>(); });
    s.on_main([&] { shell::open_camera_privacy_settings(s.app(), *s.services); });
    // The action returns without waiting for its dialog, so the backend has to settle before the
    // dialogs are read.
    ASSERT_TRUE(s.backend().settle());
    const auto dialogs = s.backend().dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].message.kind, ui::MessageKind::info);
    EXPECT_EQ(dialogs[0].message.title, "Camera access");
    EXPECT_EQ(dialogs[0].message.text,
              "The hub kiv runs cannot use the camera. On Linux your user account needs access "
              "to the camera device (/dev/video*), usually through the video group.");
    EXPECT_TRUE(dialogs[0].message.buttons.empty());
    // No address may reach the opener here: the advice replaces the settings pane and does not
    // come on top of it.
    EXPECT_TRUE(s.backend().opened().empty());
    EXPECT_EQ(s.log_lines().back(), "the camera settings could not be opened: this system keeps "
                                    "no privacy settings for apps");
}

TEST(Permissions, WithoutAPrivacyServiceTheSystemOpenerIsUsed) {
    ShellApp s;
    s.on_main([&] { shell::open_camera_privacy_settings(s.app(), *s.services); });
    // This test leaves services->privacy as ShellApp sets it up. The address then goes to the
    // backend, which records it with a "url:" prefix.
    EXPECT_EQ(s.backend().opened(),
              std::vector<std::string>{
                  "url:x-apple.systempreferences:com.apple.preference.security?Privacy_Camera"});
    // This overload takes the services and writes to the app's own log, so the line is looked up
    // there and not in a Logged.
    EXPECT_EQ(query_permission(*s.services, Permission::camera, true), Access::unsupported);
    EXPECT_EQ(s.log_lines().back(), "setup wizard: asked for Camera: Unsupported");
}

} // namespace
} // namespace kiv::shell_test
