/*
 * Sends calls from pages to native command handlers through a headless backend and checks the
 * replies, channel messages and events that come back, then tests the argument readers and the
 * wire format without an app. The fixture runs an app with two windows, and its handler gives each
 * command name one behaviour, such as answering twice, never, or from a worker. A test sends a
 * call by window label, waits for the reply by call id, and calls settle before it counts
 * deliveries. What the handler stores for the test body is guarded by a mutex, and a gate holds a
 * worker back until opened.
 */
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/ipc_args.h"
#include "platform/ipc_wire.h"
#include "platform_fixture.h"
#include "support/wait.h"

namespace kiv::platform {
namespace {

using namespace test_support;
using headless::Reply;
using nlohmann::json;

// The object form that ui::args::channel accepts; a bare number such as 3 is refused as not being
// a channel.
json channel_ref(std::uint64_t id) {
    return json{{"__kiv_channel", id}};
}

// Flattens a message body for comparison. A text body comes back unchanged, so a JSON string keeps
// its quotes, while raw bytes get a prefix: the JSON number 1 reads "1" and the single byte '1'
// reads "bytes:1".
std::string text_of(const ui::Body& body) {
    if (const auto* t = std::get_if<std::string>(&body)) {
        return *t;
    }
    const auto& b = std::get<ui::Bytes>(body);
    return "bytes:" + std::string(b.begin(), b.end());
}

// Commands that exercise the IPC contract.
class IpcTest : public ::testing::Test {
protected:
    // The handler captures this, so the app must end before the fixture's members do; TearDown
    // sees to that. If an assertion fails here, googletest skips the test body but still runs
    // TearDown, where resetting an empty run_ does nothing.
    void SetUp() override {
        auto builder = test_builder();
        builder.plugin(ui::dialog_plugin());
        builder.invoke_handler(
            [this](ui::App& app, ui::Invocation& call) { return handle(app, call); });
        run_ = start(std::move(builder), stay_in_tray());
        ASSERT_TRUE(run_);
        ASSERT_TRUE(app().create_window(window_options("panel")));
        ASSERT_TRUE(app().create_window(window_options("settings")));
    }

    void TearDown() override {
        // The gate opens before the app goes down, since a test that stopped early may have left a
        // "later" worker waiting on it.
        later_gate_.open();
        run_.reset();
    }

    // True means the command was taken, whether or not it has been answered yet. False leaves it
    // to the caller, and the page then gets "command ... not found".
    bool handle(ui::App& app, ui::Invocation& call) {
        const std::string& cmd = call.command();
        if (cmd == "echo") {
            // The dereference relies on a JSON payload, which is what these tests send with echo.
            call.responder().resolve(*call.json());
            return true;
        }
        if (cmd == "twice") {
            // The first answer wins and the second reports false without reaching the page, so the
            // journal line is "true,false".
            bool first = call.responder().resolve(1);
            bool second = call.responder().reject("again");
            journal_.add(std::string(first ? "true" : "false") + "," + (second ? "true" : "false"));
            return true;
        }
        if (cmd == "drop") {
            return true; // taken, never answered
        }
        // Moving the call into the task keeps it open after handle returns. Left behind, it would
        // end unanswered and be rejected like "drop".
        if (cmd == "later") {
            (void)app.runtime().spawn([call = std::move(call), this]() mutable {
                later_gate_.wait();
                call.responder().resolve("from a worker");
            });
            return true;
        }
        if (cmd == "stream") {
            // Both arguments are read before the call is moved into the task, because a failure
            // still has to be reported through its responder.
            auto out = ui::args::channel(call, "out");
            auto count = ui::args::u16(call, "count");
            if (!out || !count) {
                // When both arguments are bad, the page hears about the channel.
                call.responder().reject(!out ? out.error() : count.error());
                return true;
            }
            (void)app.runtime().spawn_blocking(
                [out = *out, n = *count, call = std::move(call)]() mutable {
                    // Even numbers go as JSON and odd ones as raw bytes, so the two kinds
                    // alternate on one channel and their order relative to each other can be
                    // checked.
                    for (int i = 0; i < n; ++i) {
                        if (i % 2 == 0) {
                            (void)out.send(i);
                        } else {
                            std::string s = std::to_string(i);
                            (void)out.send_bytes(ui::Bytes(s.begin(), s.end()));
                        }
                    }
                    // Resolved after the last send, so a good reply means the loop has gone
                    // through all n numbers.
                    call.responder().resolve(nullptr);
                });
            return true;
        }
        if (cmd == "keep_channel") {
            auto out = ui::args::channel(call, "out");
            if (!out) {
                call.responder().reject(out.error());
                return true;
            }
            std::lock_guard lock(mutex_);
            // Stored before the reply goes out, so a test whose invoke has returned can find the
            // channel with kept(). The key is the window label, which keeps two pages using the
            // same channel number apart; a second call from one window replaces its earlier
            // channel.
            kept_[call.window_label()] = *out;
            call.responder().resolve(nullptr);
            return true;
        }
        if (cmd == "keep_call") {
            std::lock_guard lock(mutex_);
            // No answer is given here. The stored call stays open until a test resolves it, and
            // storing another would destroy the one before it.
            kept_call_.emplace(std::move(call));
            return true;
        }
        return false;
    }

    ui::App& app() { return run_->app(); }
    headless::HeadlessBackend& backend() { return run_->backend(); }

    // Returns a copy made under the lock, so the mutex is free again by the time the caller sends.
    // A label without a stored channel makes at() throw.
    ui::Channel kept(const std::string& label) {
        std::lock_guard lock(mutex_);
        return kept_.at(label);
    }

    // As the first member this would be destroyed last, after the gate and mutex that the handler
    // uses. The explicit reset in TearDown ends the app while they still exist.
    std::unique_ptr<headless::HeadlessApp> run_;
    Journal journal_;
    Gate later_gate_;
    // Guards kept_ and kept_call_, which the handler writes and the test bodies read.
    std::mutex mutex_;
    std::map<std::string, ui::Channel> kept_;
    std::optional<ui::Invocation> kept_call_;
};

TEST_F(IpcTest, AResponderAnswersExactlyOnce) {
    // send_call hands back the call's id without waiting for the reply, and the id is needed below
    // to pick this call's replies out of the deliveries.
    auto call = backend().send_call("panel", "twice", json::object());
    ASSERT_TRUE(call);
    auto reply = backend().wait_reply("panel", *call);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->json(), 1);
    EXPECT_EQ(journal_.lines(), std::vector<std::string>{"true,false"});
    // A wrongly sent second reply could still be on its way after the first has arrived, so the
    // count waits until the backend is idle.
    ASSERT_TRUE(backend().settle());
    int replies = 0;
    for (const auto& d : backend().deliveries("panel")) {
        // The comparison adds 1 for a reply with this id and 0 for any other delivery.
        replies += d.message.kind == ui::PageMessage::Kind::reply && d.message.id == *call;
    }
    EXPECT_EQ(replies, 1);
}

TEST_F(IpcTest, AnUnansweredCallIsRejectedSoNoPageWaitsForEver) {
    // The handler returned true and said nothing, so this rejection is made by the library when
    // the call ends.
    auto reply = backend().invoke("panel", "drop");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->json(), "internal error: the command drop ended without an answer");
}

TEST_F(IpcTest, AnyThreadMayAnswerLater) {
    auto call = backend().send_call("panel", "later", json::object());
    ASSERT_TRUE(call);
    ASSERT_TRUE(backend().settle());
    // This cannot race with the worker, which is stuck at the closed gate. It also shows that
    // returning from the handler did not trigger the rejection for unanswered calls.
    EXPECT_FALSE(backend().wait_reply("panel", *call, std::chrono::milliseconds(50)));
    later_gate_.open();
    auto reply = backend().wait_reply("panel", *call);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->json(), "from a worker");
}

TEST_F(IpcTest, RepliesCarryJsonOrBytes) {
    auto reply = backend().invoke("panel", "echo", json{{"a", json::array({1, "b"})}});
    ASSERT_TRUE(reply);
    // The extra parentheses are needed because the preprocessor would split the macro's arguments
    // at a comma that stands only inside braces.
    EXPECT_EQ(reply->json(), (json{{"a", json::array({1, "b"})}}));
}

TEST_F(IpcTest, CallsThatMayNotReachTheHandler) {
    // The name matches no branch in handle, which returns false.
    auto unknown = backend().invoke("panel", "nope");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->ok);
    EXPECT_EQ(unknown->json(), "command nope not found");

    // The same command is answered for local content in the test above, so the flag alone causes
    // this refusal, and its text differs from that of an unknown command.
    auto remote = backend().invoke("panel", "echo", json::object(), /*local_content=*/false);
    ASSERT_TRUE(remote);
    EXPECT_FALSE(remote->ok);
    EXPECT_EQ(remote->json(), "echo not allowed on window \"panel\"");
}

TEST(IpcGrants, TheGrantCheckSeesTheBackendsLabelAndDecides) {
    auto seen = std::make_shared<Journal>();
    auto builder = test_builder();
    builder.grants([seen](const ui::CommandCall& call) {
        seen->add(call.command + "@" + call.window_label + (call.local_content ? "" : " remote"));
        // One command gets a different verdict for each window, which makes the label the deciding
        // input. Other names are left as unknown.
        if (call.command == "quit") {
            return call.window_label == "panel" ? ui::Grant::allowed : ui::Grant::denied;
        }
        return ui::Grant::unknown;
    });
    // This handler would answer whatever reaches it, so the refusals below must come from the
    // grant check.
    builder.invoke_handler([](ui::App&, ui::Invocation& call) {
        call.responder().resolve(nullptr);
        return true;
    });
    auto run = start(std::move(builder), stay_in_tray());
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->app().create_window(window_options("panel")));
    ASSERT_TRUE(run->app().create_window(window_options("chat-1")));

    // The payload names chat-1 although the call comes from panel. Were the check to trust the
    // payload, this call would be denied.
    auto allowed = run->backend().invoke("panel", "quit", json{{"label", "chat-1"}});
    ASSERT_TRUE(allowed);
    EXPECT_TRUE(allowed->ok);
    auto denied = run->backend().invoke("chat-1", "quit");
    ASSERT_TRUE(denied);
    EXPECT_FALSE(denied->ok);
    EXPECT_EQ(denied->json(), "quit not allowed on window \"chat-1\"");
    // Names are compared with case: "Quit" misses the "quit" branch and gets Grant::unknown, which
    // the page sees as "not found", where Grant::denied reads "not allowed".
    auto unknown = run->backend().invoke("panel", "Quit");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->json(), "command Quit not found");
    // The label comes from the backend, whatever the page sends.
    EXPECT_EQ(seen->lines(), (std::vector<std::string>{"quit@panel", "quit@chat-1", "Quit@panel"}));
}

TEST_F(IpcTest, ChannelMessagesArriveInOrder) {
    auto reply = backend().invoke("panel", "stream", json{{"out", channel_ref(4)}, {"count", 600}});
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->ok) << reply->json();
    ASSERT_TRUE(backend().settle());
    auto messages = backend().channel_messages("panel", 4);
    // A fatal assertion, since the loop below indexes 600 entries without checking the size again.
    ASSERT_EQ(messages.size(), 600u);
    for (int i = 0; i < 600; ++i) {
        // Index 0 must be "0", index 1 "bytes:1", index 2 "2" and so on; a lost, doubled or
        // swapped message shows up at its index.
        EXPECT_EQ(text_of(messages[i]),
                  i % 2 == 0 ? std::to_string(i) : "bytes:" + std::to_string(i));
    }
}

TEST_F(IpcTest, AChannelReachesOnlyThePageThatMadeIt) {
    // Both pages use the number 1 for a channel of their own.
    ASSERT_TRUE(backend().invoke("panel", "keep_channel", json{{"out", channel_ref(1)}}));
    ASSERT_TRUE(backend().invoke("settings", "keep_channel", json{{"out", channel_ref(1)}}));
    // Both stored channels carry the number 1, so only the page behind each can steer the message
    // to the right window.
    ASSERT_TRUE(kept("panel").send("for the panel"));
    ASSERT_TRUE(kept("settings").send("for settings"));
    ASSERT_TRUE(backend().settle());
    auto panel = backend().channel_messages("panel", 1);
    auto settings = backend().channel_messages("settings", 1);
    ASSERT_EQ(panel.size(), 1u);
    ASSERT_EQ(settings.size(), 1u);
    // The inner quotes are there because send encodes its value as JSON.
    EXPECT_EQ(text_of(panel[0]), "\"for the panel\"");
    EXPECT_EQ(text_of(settings[0]), "\"for settings\"");

    // A reloaded page is a new page: the old page's channels are gone.
    ASSERT_TRUE(backend().reload("panel"));
    // The stored copy still belongs to the page before the reload. The send has to fail at once
    // and must not reach the new page, which may use number 1 for something else.
    auto after_reload = kept("panel").send("late");
    ASSERT_FALSE(after_reload);
    EXPECT_EQ(after_reload.error(), "the page is gone");

    ASSERT_TRUE(app().get_window("settings")->destroy());
    // Destroying the window ends the page just as a reload does, with the same error text.
    auto after_destroy = kept("settings").send("late");
    ASSERT_FALSE(after_destroy);
    EXPECT_EQ(after_destroy.error(), "the page is gone");
    ASSERT_TRUE(backend().settle());
    // The delivery record spans the reload, so it still holds the keep_channel reply and the one
    // message sent before it.
    EXPECT_EQ(backend().deliveries("panel").size(), 2u) << "1 reply and 1 message, nothing late";
}

TEST_F(IpcTest, SendingOnlyQueuesAndNeverWaitsForTheMainThread) {
    ASSERT_TRUE(backend().invoke("panel", "keep_channel", json{{"out", channel_ref(2)}}));
    // send_call is used because invoke would wait for a reply, and this call gets none until the
    // test answers it further down.
    auto call = backend().send_call("panel", "keep_call", json::object());
    ASSERT_TRUE(call);
    ASSERT_TRUE(
        backend().invoke("panel", "plugin:event|listen", json{{"event", "ping"}, {"handler", 9}}));
    // Nothing has told the test that the handler ran, so it polls until the call is stored;
    // dereferencing kept_call_ earlier would be undefined.
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(mutex_);
        return kept_call_.has_value();
    }));

    // main_blocked reports that the main thread has entered the posted task, and release_main
    // keeps it there. The task refers to both by reference, so they must outlive it.
    Gate main_blocked;
    Gate release_main;
    ASSERT_TRUE(app().post([&] {
        main_blocked.open();
        release_main.wait();
    }));
    // Without this wait the sends could finish before the main thread is blocked, and the test
    // would prove nothing.
    main_blocked.wait();
    // The three ways of sending run on a thread of their own, so that one which blocks shows up as
    // a timeout and not as a hung test.
    auto sends = std::async(std::launch::async, [&] {
        EXPECT_TRUE(kept("panel").send("while the main thread is busy"));
        EXPECT_TRUE(app().emit("ping", "{}"));
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(kept_call_->responder().resolve("answered"));
    });
    // The result is only stored here and checked after the gate opens. Leaving the function first
    // would keep the main thread blocked, and the future's destructor would wait for a sender
    // stuck behind it.
    const bool finished = sends.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release_main.open();
    EXPECT_TRUE(finished) << "a send waited for the main thread";
    // get() also rethrows anything thrown on the sending thread.
    sends.get();
    auto reply = backend().wait_reply("panel", *call);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->json(), "answered");
    ASSERT_TRUE(backend().settle());
    EXPECT_EQ(backend().channel_messages("panel", 2).size(), 1u);
    EXPECT_EQ(backend().events("panel").size(), 1u);
}

TEST_F(IpcTest, EventsReachTheListeningPagesOnly) {
    auto listen = backend().invoke(
        "panel", "plugin:event|listen",
        json{{"event", "kiv-app://snapshot"}, {"target", json{{"kind", "Any"}}}, {"handler", 7}});
    ASSERT_TRUE(listen);
    ASSERT_TRUE(listen->ok) << listen->json();
    // The number the listen call returns identifies the registration and is what unlisten takes.
    // It is separate from the handler number 7, which the page chose itself.
    const auto event_id = listen->json().get<std::uint64_t>();

    ASSERT_TRUE(app().emit("kiv-app://snapshot", R"({"version":"0.5.0"})"));
    // No page listens for this name, so it must not appear in the count below.
    ASSERT_TRUE(app().emit("something-else", "1"));
    ASSERT_TRUE(backend().settle());
    auto events = backend().events("panel");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "kiv-app://snapshot");
    // The event carries both numbers: id is the page's handler, listener is the registration.
    EXPECT_EQ(events[0].id, 7u);
    EXPECT_EQ(events[0].listener, event_id);
    EXPECT_EQ(text_of(events[0].body), R"({"version":"0.5.0"})");
    EXPECT_TRUE(backend().events("settings").empty());

    auto unlisten = backend().invoke("panel", "plugin:event|unlisten",
                                     json{{"event", "kiv-app://snapshot"}, {"eventId", event_id}});
    ASSERT_TRUE(unlisten && unlisten->ok);
    ASSERT_TRUE(app().emit("kiv-app://snapshot", "{}"));
    // A reload forgets the page's listeners too.
    ASSERT_TRUE(backend().invoke("settings", "plugin:event|listen",
                                 json{{"event", "kiv-app://snapshot"}, {"handler", 1}}));
    ASSERT_TRUE(backend().reload("settings"));
    ASSERT_TRUE(app().emit("kiv-app://snapshot", "{}"));
    ASSERT_TRUE(backend().settle());
    // Still the one event from the start: the two emits after the unlisten added nothing, and
    // settings lost its listener in the reload before the last emit.
    EXPECT_EQ(backend().events("panel").size(), 1u);
    EXPECT_TRUE(backend().events("settings").empty());

    // A bad name is refused by emit itself, so the caller gets the error directly.
    auto bad = app().emit("no spaces", "{}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid event name: \"no spaces\"");
}

// A page's queue replaces a waiting whole-state event by a newer one: the
// replaced event counts as taken, and it lets go of nothing but its own.
TEST_F(IpcTest, AReplacedEventLetsGoOfNoOtherMessagesHold) {
    ASSERT_TRUE(backend().invoke("panel", "keep_channel", json{{"out", channel_ref(3)}}));
    ASSERT_TRUE(
        backend().invoke("panel", "plugin:event|listen", json{{"event", "state"}, {"handler", 5}}));
    // While held, the page takes nothing, so messages pile up in its queue and a newer state event
    // can find an older one to replace.
    ASSERT_TRUE(backend().hold_page("panel", true));

    // A token whose lifetime shows when the queue lets go of the bytes; the weak pointer watches
    // without keeping it alive.
    auto hold = std::make_shared<int>(0);
    const std::weak_ptr<int> held = hold;
    // Moved and not copied: a copy left in this test would keep the token alive and the later
    // expiry check would fail.
    ASSERT_TRUE(kept("panel").send_bytes(ui::Bytes{'x'}, std::move(hold)));
    ASSERT_TRUE(app().emit_latest("state", "1"));
    // Settling between the two emits lets "1" reach the page's queue before "2" is sent.
    ASSERT_TRUE(backend().settle());
    ASSERT_TRUE(app().emit_latest("state", "2")); // replaces "1" in the page's queue
    ASSERT_TRUE(backend().settle());
    EXPECT_FALSE(held.expired()) << "the bytes the page has not taken were let go";

    // The page takes the bytes: now they are let go.
    ASSERT_TRUE(backend().take_from_page("panel", 1));
    EXPECT_TRUE(held.expired());
    ASSERT_TRUE(backend().hold_page("panel", false));
}

TEST_F(IpcTest, ThePagesFolderPicker) {
    // send_call, because the reply depends on a choice that the test makes later.
    auto call = backend().send_call(
        "settings", "plugin:dialog|open",
        json{{"options",
              json{{"directory", true}, {"multiple", false}, {"title", "The kiv checkout"}}}});
    ASSERT_TRUE(call);
    // The dialog opens some time after the call was sent, so its record is polled for.
    ASSERT_TRUE(test::wait_until([&] { return backend().open_dialog().has_value(); }));
    auto dialog = *backend().open_dialog();
    EXPECT_EQ(dialog.kind, headless::DialogRecord::Kind::folder);
    EXPECT_EQ(dialog.folder.title, "The kiv checkout");
    // The dialog belongs to the window whose page asked for it.
    EXPECT_EQ(dialog.parent, "settings");
    ASSERT_TRUE(
        backend().choose_folder(dialog.dialog, std::optional<std::filesystem::path>("/srv/kiv")));
    auto reply = backend().wait_reply("settings", *call);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->json(), "/srv/kiv");

    // Here the fields sit directly in the payload, while the call above nested them under
    // "options"; the plugin accepts both shapes.
    call = backend().send_call("settings", "plugin:dialog|open",
                               json{{"directory", true}, {"title", "again"}});
    ASSERT_TRUE(test::wait_until([&] { return backend().open_dialog().has_value(); }));
    // An empty optional stands for a cancelled dialog. The page gets a successful reply holding
    // null, not an error.
    ASSERT_TRUE(backend().choose_folder(backend().open_dialog()->dialog,
                                        std::optional<std::filesystem::path>()));
    reply = backend().wait_reply("settings", *call);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_TRUE(reply->json().is_null());

    // Anything but a folder is refused without opening a dialog, so a plain invoke can wait for
    // this reply.
    auto files = backend().invoke("settings", "plugin:dialog|open", json{{"directory", false}});
    ASSERT_TRUE(files);
    EXPECT_EQ(files->json(), "only a single folder can be picked");
}

TEST(IpcPlugins, PluginCommandsNeedTheirPlugin) {
    // The fixture adds the dialog plugin but this builder does not, so the command that worked
    // there is as unknown as a made-up name.
    auto run = start(test_builder(), stay_in_tray());
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->app().create_window(window_options("settings")));
    auto reply = run->backend().invoke("settings", "plugin:dialog|open", json{{"directory", true}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->json(), "command plugin:dialog|open not found");
}

// ---------------------------------------------------------------- arguments

ui::Invocation call_with(ui::Payload payload, std::string command = "set_run_hub") {
    return ui::Invocation({}, ui::Window({}, 1, "panel"), 1, true, std::move(command),
                          std::move(payload), ui::Responder());
}

TEST(IpcArgs, ReadersAndTheirTexts) {
    struct Row {
        const char* what;
        ui::Payload payload;
        std::function<std::string(const ui::Invocation&)> read;
        std::string expected;
    };
    // Each of these readers turns a value or an error into one string, which lets a single table
    // cover different result types.
    auto boolean = [](const ui::Invocation& c) {
        auto r = ui::args::boolean(c, "on");
        return r ? std::string(*r ? "true" : "false") : r.error();
    };
    auto u16 = [](const ui::Invocation& c) {
        auto r = ui::args::u16(c, "cols");
        return r ? std::to_string(*r) : r.error();
    };
    auto list = [](const ui::Invocation& c) {
        auto r = ui::args::text_list(c, "command");
        return r ? std::to_string(r->size()) : r.error();
    };
    auto channel = [](const ui::Invocation& c) {
        auto r = ui::args::channel(c, "out");
        return r ? "channel " + std::to_string(r->id()) : r.error();
    };
    const std::string bytes_text =
        "command set_run_hub expected key on in a JSON payload, but the page sent raw bytes";
    // The rows mark the borders between outcomes. 65535 is the largest u16 and passes; 70000 and
    // -1 are integers out of range, an invalid value; 2.5 is an invalid type. Extra keys are
    // ignored, and a JSON array counts as lacking the key, while raw bytes get a text of their
    // own.
    const Row rows[] = {
        {"bool", json{{"on", true}, {"extra", 1}}, boolean, "true"},
        {"missing", json::object(), boolean, "command set_run_hub missing required key on"},
        {"not an object", json::array({true}), boolean,
         "command set_run_hub missing required key on"},
        {"string for bool", json{{"on", "yes"}}, boolean,
         "invalid args `on` for command `set_run_hub`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"bytes", ui::Bytes{1, 2}, boolean, bytes_text},
        {"u16", json{{"cols", 65535}}, u16, "65535"},
        {"u16 too big", json{{"cols", 70000}}, u16,
         "invalid args `cols` for command `set_run_hub`: invalid value: integer `70000`, "
         "expected u16"},
        {"u16 negative", json{{"cols", -1}}, u16,
         "invalid args `cols` for command `set_run_hub`: invalid value: integer `-1`, expected "
         "u16"},
        {"u16 fraction", json{{"cols", 2.5}}, u16,
         "invalid args `cols` for command `set_run_hub`: invalid type: floating point `2.5`, "
         "expected u16"},
        {"list", json{{"command", json::array({"kiv", "setup"})}}, list, "2"},
        {"list with a number", json{{"command", json::array({"kiv", 1})}}, list,
         "invalid args `command` for command `set_run_hub`: invalid type: integer `1`, expected "
         "a string"},
        {"channel", json{{"out", json{{"__kiv_channel", 3}}}}, channel, "channel 3"},
        {"not a channel", json{{"out", 3}}, channel,
         "invalid args `out` for command `set_run_hub`: invalid type: integer `3`, expected a "
         "channel"},
    };
    for (const Row& row : rows) {
        // Adds the row's name to a failure message, since the failing line is the same for each
        // row.
        SCOPED_TRACE(row.what);
        ui::Invocation call = call_with(row.payload);
        EXPECT_EQ(row.read(call), row.expected);
    }
    ui::Invocation raw = call_with(ui::Bytes{'h', 'i'}, "pty_write");
    EXPECT_EQ(*ui::args::raw_body(raw), (ui::Bytes{'h', 'i'}));
    ui::Invocation not_raw = call_with(json::object(), "pty_write");
    EXPECT_EQ(ui::args::raw_body(not_raw).error(),
              "command pty_write expects raw bytes, but the page sent JSON");
    EXPECT_EQ(ui::args::state_not_managed(not_raw, "chats").message,
              "state not managed for field `chats` on command `pty_write`");
}

// ---------------------------------------------------------------- the wire

TEST(IpcWire, MessagesToPages) {
    ui::PageMessage reply;
    reply.kind = ui::PageMessage::Kind::reply;
    reply.id = 3;
    reply.ok = false;
    // A text body is already JSON, so the encoder inserts it as it stands: the quoted "no" appears
    // in the output without being quoted again.
    reply.body = std::string("\"no\"");
    EXPECT_EQ(ui::wire::encode(reply), R"({"kind":"reply","id":3,"ok":false,"json":"no"})");

    ui::PageMessage chunk;
    chunk.kind = ui::PageMessage::Kind::channel;
    chunk.id = 2;
    // Raw bytes travel as base64 under "bytes". The three bytes 1b 5b 48 fill exactly four
    // characters, G1tI, with no padding.
    chunk.body = ui::Bytes{0x1b, '[', 'H'};
    EXPECT_EQ(ui::wire::encode(chunk), R"({"kind":"channel","id":2,"bytes":"G1tI"})");

    ui::PageMessage event;
    event.kind = ui::PageMessage::Kind::event;
    event.id = 7;
    event.listener = 1;
    event.event = "kiv-app://snapshot";
    event.body = std::string("{}");
    // An event puts its JSON under "payload", where a reply uses "json".
    EXPECT_EQ(ui::wire::encode(event),
              R"({"kind":"event","id":7,"listener":1,"event":"kiv-app://snapshot","payload":{}})");
}

TEST(IpcWire, MessagesFromPages) {
    auto call = ui::wire::decode_call(
        R"({"kind":"invoke","id":12,"cmd":"pty_start","payload":{"cols":80,"output":{"__kiv_channel":1}}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 12u);
    EXPECT_EQ(call->command, "pty_start");
    EXPECT_EQ(std::get<json>(call->payload)["cols"], 80);

    // With "bytes" in place of "payload" the decoded variant holds ui::Bytes; aGk= is the two
    // bytes of "hi".
    auto bytes =
        ui::wire::decode_call(R"({"kind":"invoke","id":1,"cmd":"pty_write","bytes":"aGk="})");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::get<ui::Bytes>(bytes->payload), (ui::Bytes{'h', 'i'}));

    // In order: empty text, not an object, a kind that pages do not send, no id, a negative id,
    // and base64 of one character, whose 6 bits cannot make a byte.
    for (const char* bad :
         {"", "[]", R"({"kind":"reply","id":1})", R"({"kind":"invoke","cmd":"x"})",
          R"({"kind":"invoke","id":-1,"cmd":"x"})",
          R"({"kind":"invoke","id":1,"cmd":"x","bytes":"a"})"}) {
        EXPECT_FALSE(ui::wire::decode_call(bad)) << bad;
    }
}

TEST(IpcWire, Base64) {
    // Input lengths cover each remainder modulo 3, giving two, one or no padding signs. The last
    // row yields both / and +, and passes its length explicitly because a zero byte would
    // otherwise end the string.
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\xfe", 3), "/wD+"},
    };
    for (const auto& [plain, encoded] : rows) {
        ui::Bytes bytes(plain.begin(), plain.end());
        EXPECT_EQ(ui::wire::base64_encode(bytes), encoded);
        auto back = ui::wire::base64_decode(encoded);
        ASSERT_TRUE(back) << encoded;
        EXPECT_EQ(*back, bytes);
    }
    // The rejected texts have a length that is no multiple of four, too much padding, data after
    // padding, a character outside the alphabet, and padding at the front.
    for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9*", "=Zm9"}) {
        EXPECT_FALSE(ui::wire::base64_decode(bad)) << bad;
    }
}

TEST_F(IpcTest, ATransportFeedsCallsAndCarriesTheAnswersOut) {
    auto out = std::make_shared<Journal>();
    // The sink sees each message with its window label, and encoding it here gives the text a real
    // transport would send.
    backend().set_page_sink([out](const std::string& label, const ui::PageMessage& message) {
        out->add(label + " " + ui::wire::encode(message));
    });
    ASSERT_TRUE(
        backend().feed("panel", R"({"kind":"invoke","id":5,"cmd":"echo","payload":{"a":1}})"));
    // feed accepts the call before it is answered, so the reply is waited for. It carries the id 5
    // from the fed text.
    ASSERT_TRUE(test::wait_until([&] { return out->size() == 1; }));
    EXPECT_EQ(out->lines()[0], R"(panel {"kind":"reply","id":5,"ok":true,"json":{"a":1}})");
    // Text that does not decode is refused by feed itself.
    EXPECT_FALSE(backend().feed("panel", "not json"));
}

} // namespace
} // namespace kiv::platform
