// The dispatcher: its table, the window grants in front of it, the
// argument reading and the one answer per call from every kind of thread.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <stdexcept>

#include "commands/reply.h"
#include "commands_fixture.h"
#include "context/grants.h"
#include "core/snapshot.h"
#include "shell/snapshot_event.h"

namespace kiv::commands_test {
namespace {

using commands::Command;
using commands::Runs;

// One window of each kind. The order counts: caller_of() takes the first label that fits, and the
// grant test makes its calls in this order.
const std::vector<std::string> labels = {"panel", "settings", "wizard", "chat-0"};

// A window (of the fixture's) that may call the command.
std::string caller_of(std::string_view command) {
    // Asks the same grant rules that guard the real calls. The result is empty if none of the four
    // windows may call the command.
    for (const std::string& label : labels) {
        if (context::is_call_allowed(commands::granted_windows(command), label,
                                     context::ContentOrigin::app)) {
            return label;
        }
    }
    return "";
}

TEST(CommandTable, HoldsTheThirtyThreeCommandsWithWhereTheyRun) {
    auto table = commands::command_table();
    ASSERT_EQ(table.size(), 33u);
    std::map<Runs, std::set<std::string>> by_kind;
    for (std::size_t i = 0; i < table.size(); ++i) {
        by_kind[table[i].runs].insert(std::string(table[i].name));
        // Compares addresses, not names: if two entries shared a name, the lookup could return
        // only one of them and the other would fail here.
        EXPECT_EQ(commands::find_command(table, table[i].name), &table[i]);
    }
    // The three kinds add up to the table: 22 on main, 2 tasks and 9 blocking make 33. As sets
    // drop duplicates, the sum also shows that the names are distinct.
    EXPECT_EQ(by_kind[Runs::main].size(), 22u);
    EXPECT_EQ(by_kind[Runs::task], (std::set<std::string>{"set_run_hub", "save_hub_settings"}));
    EXPECT_EQ(by_kind[Runs::blocking],
              (std::set<std::string>{"pty_write", "lock_guard", "home_status", "choose_home",
                                     "wizard_run", "wizard_install", "wizard_status",
                                     "wizard_discover", "wizard_permission"}));
    // Exact names only.
    for (const char* near : {"Quit", "quit ", " quit", "", "snapshots"}) {
        EXPECT_EQ(commands::find_command(table, near), nullptr) << near;
    }
}

// ---- grants ----

commands::Answer answer_name(ui::App&, const shell::Services&, ui::Invocation& call) {
    // Echoes the name it was called by, which proves that the call arrived under the right
    // command.
    return commands::value_reply(call.command());
}

// The real names, each answering its own name: the grant matrix must not
// run the real bodies (quit, windows, the hub).
std::vector<Command> echo_table() {
    std::vector<Command> table;
    for (const Command& c : commands::command_table()) {
        // Name, keys and windows stay as they are, so the grants under test are the real ones.
        // Only the body and the place where it runs are replaced.
        table.push_back(Command{c.name, Runs::main, c.keys, answer_name, c.windows});
    }
    return table;
}

TEST(Grants, ARefusedCallNeverReachesTheDispatcher) {
    const std::vector<Command> table = echo_table();
    CommandsApp::Options options;
    options.table = table;
    CommandsApp app(options);

    std::map<std::string, int> allowed_per_window;
    std::vector<std::string> expected_reached;
    for (const Command& command : table) {
        const std::string name(command.name);
        for (const std::string& label : labels) {
            // The expectation comes from the same rule the app applies, so this loop alone could
            // not notice a wrong grant. The fixed totals after the loop do that.
            const bool allowed = context::is_call_allowed(commands::granted_windows(name), label,
                                                          context::ContentOrigin::app);
            Reply reply = app.call(label, name);
            EXPECT_EQ(reply.ok, allowed) << name << " from " << label << ": " << body_text(reply);
            if (allowed) {
                EXPECT_EQ(reply.json(), name);
                ++allowed_per_window[label];
                expected_reached.push_back(name);
            } else {
                // The refusal names both the command and the window, unlike the "not found" text
                // for names that no window is granted.
                EXPECT_EQ(rejection(reply), name + " not allowed on window \"" + label + "\"");
            }
            // Content that is not the app's own is granted nothing.
            Reply remote = app.call(label, name, json::object(), false);
            EXPECT_FALSE(remote.ok) << name << " from remote " << label;
        }
    }
    // Lists the calls that got through, in the order they were made. Refused calls and those from
    // remote content would show up as extra entries.
    EXPECT_EQ(app.reached(), expected_reached);
    // Out of 33 times 4, or 132, calls from the app's own content, 54 are allowed. A command
    // granted to several windows counts once for each.
    EXPECT_EQ(allowed_per_window,
              (std::map<std::string, int>{
                  {"panel", 16}, {"settings", 16}, {"wizard", 15}, {"chat-0", 7}}));

    // A name no window is granted is unknown, even one that differs only in
    // case or by a blank.
    for (const char* name : {"Quit", "quit ", "nothing"}) {
        EXPECT_EQ(rejection(app.call("panel", name)),
                  std::string("command ") + name + " not found");
    }
    // Compared again because the unknown names must not have reached the dispatcher either.
    EXPECT_EQ(app.reached(), expected_reached);
}

// ---- arguments ----

class Arguments : public ::testing::Test {
protected:
    std::string refused(const std::string& label, const std::string& command, ui::Payload payload) {
        return rejection(app.call(label, command, std::move(payload)));
    }

    CommandsApp app;
};

TEST_F(Arguments, LogTailLines) {
    // 600 lines are more than the 500 that one call returns at most, so the request for 5000 below
    // meets the cap and not the end of the log.
    for (int i = 1; i <= 600; ++i) {
        app.core->log("line " + std::to_string(i));
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Callers that
    // index into the result check its size themselves.
    auto lines = [&](ui::Payload payload) {
        Reply reply = app.call("settings", "log_tail", std::move(payload));
        EXPECT_TRUE(reply.ok) << body_text(reply);
        return reply.json();
    };
    EXPECT_EQ(lines(json::object()).size(), 40u);
    EXPECT_EQ(lines(json{{"lines", nullptr}}).size(), 40u);
    EXPECT_EQ(lines(json::array({1, 2})).size(), 40u); // not an object: no keys
    EXPECT_EQ(lines(json{{"lines", 0}}), json::array());
    EXPECT_EQ(lines(json{{"lines", 5000}}).size(), 500u);
    // The tail keeps the order of the log, oldest first: of 600 lines, the last three are 598, 599
    // and 600. Only the ends are compared because each line starts with other text.
    const json three = lines(json{{"lines", 3}});
    ASSERT_EQ(three.size(), 3u);
    EXPECT_TRUE(three[2].get<std::string>().ends_with(" line 600")) << three;
    EXPECT_TRUE(three[0].get<std::string>().ends_with(" line 598")) << three;

    // Zero is a valid count, so -1 is the first value below the range. Text and booleans are
    // refused, not converted.
    for (const json& bad : {json(-1), json(2.5), json("5"), json(true)}) {
        const std::string text = refused("settings", "log_tail", json{{"lines", bad}});
        EXPECT_TRUE(text.starts_with("invalid args `lines` for command `log_tail`: ")) << text;
    }
}

TEST_F(Arguments, SixteenBitNumbersAreWholeNumbersFrom0To65535) {
    // No session in the window: a valid size is answered with null.
    EXPECT_EQ(app.call("chat-0", "pty_resize", json{{"cols", 65535}, {"rows", 0}}).json(), nullptr);
    // The rows are valid each time, so the refusal can only concern the columns. 1.0 is refused
    // although its value is whole: the JSON type decides. Null is refused too, while the optional
    // key of log_tail accepts it.
    for (const json& bad : {json(70000), json(-1), json(1.0), json("80"), json(nullptr)}) {
        const std::string text = refused("chat-0", "pty_resize", json{{"cols", bad}, {"rows", 24}});
        EXPECT_TRUE(text.starts_with("invalid args `cols` for command `pty_resize`: ")) << text;
    }
    // The columns are read first and pass, so the complaint is about the second key.
    EXPECT_EQ(refused("chat-0", "pty_resize", json{{"cols", 80}}),
              "command pty_resize missing required key rows");
}

TEST_F(Arguments, BooleansAreTrueOrFalseOnly) {
    // Taken before the bad calls, so that a write by any of them shows up as a difference in the
    // file.
    const std::string before = app.settings_file();
    for (const json& bad : {json("true"), json(1), json(nullptr)}) {
        EXPECT_TRUE(refused("panel", "set_run_hub", json{{"on", bad}})
                        .starts_with("invalid args `on` for command `set_run_hub`"));
        EXPECT_TRUE(refused("settings", "set_check_updates", json{{"on", bad}})
                        .starts_with("invalid args `on` for command `set_check_updates`"));
        EXPECT_TRUE(refused("panel", "set_launch_at_login", json{{"enabled", bad}})
                        .starts_with("invalid args `enabled` for command `set_launch_at_login`"));
        EXPECT_TRUE(refused("chat-0", "choose_home", json{{"useHint", bad}})
                        .starts_with("invalid args `useHint` for command `choose_home`"));
    }
    // Nothing was switched, stored or asked.
    EXPECT_EQ(app.settings_file(), before);
    EXPECT_FALSE(app.core->settings.lock()->run_hub);
    EXPECT_TRUE(app.login_items->calls().empty());
}

TEST_F(Arguments, EachCommandReadsItsKeysInOrderAndRefusesRawBytes) {
    for (const Command& command : commands::command_table()) {
        const std::string name(command.name);
        const std::string label = caller_of(name);
        // This fixture runs the real command bodies. A command without keys has nothing to refuse
        // and would simply be carried out, quitting included, so it is skipped.
        if (command.keys.empty()) {
            continue;
        }
        const std::string first(command.keys.front());
        if (name != "log_tail") { // its one key is optional
            // With an empty object, reading stops at the first key in the table's order, before
            // the body can do anything. That makes it possible to go through the real commands
            // here.
            EXPECT_EQ(refused(label, name, json::object()),
                      "command " + name + " missing required key " + first);
        }
        // The two bytes spell an empty JSON object, yet they are refused: what counts is how the
        // payload was sent, not what it contains.
        EXPECT_EQ(refused(label, name, ui::Bytes{'{', '}'}),
                  "command " + name + " expected key " + first +
                      " in a JSON payload, but the page sent raw bytes");
    }
    // The one command sent as raw bytes refuses JSON with its own text.
    EXPECT_EQ(refused("chat-0", "pty_write", json::object()), "pty_write takes raw bytes.");
}

TEST_F(Arguments, WordsFromAFixedSet) {
    // The whole text is compared, including the accepted words and their order, so adding a mode
    // means changing this line too.
    EXPECT_EQ(refused("panel", "set_sleep_mode", json{{"mode", "awake"}}),
              "invalid args `mode` for command `set_sleep_mode`: unknown variant `awake`, expected "
              "one of `normal`, `keep_awake_on_ac`, `keep_awake_lid_closed`");
    EXPECT_EQ(refused("wizard", "wizard_status", json{{"lang", "de"}}),
              "invalid args `lang` for command `wizard_status`: unknown variant `de`, expected one "
              "of `en`, `tr`");
    EXPECT_TRUE(
        refused("wizard", "wizard_permission_settings", json{{"permission", "disk"}})
            .starts_with("invalid args `permission` for command `wizard_permission_settings`"));
}

// ---- threads and answers ----

struct Seen {
    // Guards the map, since the command bodies write to it from several threads.
    std::mutex mutex;
    std::map<std::string, std::string> where; // command: "main", or the thread's name
};
// Global because the handlers in the tables below capture nothing and so have no other way to hand
// their findings to the test.
Seen seen;

std::string thread_here(ui::App& app) {
    if (app.on_main_thread()) {
        return "main";
    }
    // Zeroed first, so a failed lookup gives an empty name, which matches none of the expected
    // ones.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// An empty place means the current thread, so this has to be called on the very thread that is to
// be recorded.
void note(ui::App& app, ui::Invocation& call, const std::string& where) {
    std::lock_guard lock(seen.mutex);
    seen.where[call.command()] = where.empty() ? thread_here(app) : where;
}

// Named after commands the panel may call, so the grants let them through.
const Command thread_table[] = {
    {"snapshot",
     Runs::main,
     {},
     [](ui::App& app, const shell::Services&, ui::Invocation& call) -> commands::Answer {
         // Recorded before the throw; afterwards nothing in this body would run.
         note(app, call, "");
         throw std::runtime_error("boom on main");
     },
     context::panel_window},
    {"set_run_hub",
     Runs::task,
     {},
     [](ui::App& app, const shell::Services&, ui::Invocation& call) -> commands::Answer {
         note(app, call, "");
         throw std::runtime_error("boom in a task");
     },
     context::panel_window},
    {"lock_guard",
     Runs::blocking,
     {},
     [](ui::App& app, const shell::Services&, ui::Invocation& call) -> commands::Answer {
         // The note is taken inside the closure because the pool thread is the one of interest,
         // not the thread that starts the work. The text passed here becomes the beginning of the
         // error message.
         auto outcome = commands::run_blocking(app, "the lock request stopped: ", [&app, &call] {
             note(app, call, "");
             // The return after this is never reached; it only gives the closure a result type of
             // int instead of void.
             throw std::runtime_error("boom on the pool");
             return 0;
         });
         // Passes the pool's failure on as an ordinary error. That is why the page sees "the lock
         // request stopped" and not the "internal error" of an exception that leaves a body.
         KIV_TRY(outcome);
         return commands::nothing();
     },
     context::panel_window},
    // Answers on its own, then returns another answer.
    {"quit",
     Runs::main,
     {},
     [](ui::App&, const shell::Services&, ui::Invocation& call) -> commands::Answer {
         // The first answer wins: the page gets "first", and the failure returned next is dropped.
         call.responder().resolve("first");
         return base::fail("second");
     },
     context::panel_window},
    // Lets its responder go unanswered.
    {"open_log",
     Runs::task,
     {},
     [](ui::App&, const shell::Services&, ui::Invocation& call) -> commands::Answer {
         // Moved into a local, the responder is destroyed when the body returns. Returning
         // nothing() does not answer in its place, so the page is told that the command ended
         // without an answer.
         ui::Responder dropped = std::move(call.responder());
         return commands::nothing();
     },
     context::panel_window},
    // Answers, then throws.
    {"new_chat",
     Runs::main,
     {},
     [](ui::App&, const shell::Services&, ui::Invocation& call) -> commands::Answer {
         // The call is settled by this answer, so the exception after it must not produce a second
         // one.
         call.responder().resolve("answered");
         throw std::runtime_error("late");
     },
     context::panel_window},
};

TEST(Answers, ExactlyOncePerCallFromEveryKindOfThread) {
    CommandsApp::Options options;
    options.table = thread_table;
    CommandsApp app(options);

    EXPECT_EQ(rejection(app.call("panel", "snapshot")), "internal error: boom on main");
    EXPECT_EQ(rejection(app.call("panel", "set_run_hub")), "internal error: boom in a task");
    EXPECT_EQ(rejection(app.call("panel", "lock_guard")),
              "the lock request stopped: the task failed: boom on the pool");
    EXPECT_EQ(app.call("panel", "quit").json(), "first");
    EXPECT_EQ(rejection(app.call("panel", "open_log")),
              "internal error: the command open_log ended without an answer");
    EXPECT_EQ(app.call("panel", "new_chat").json(), "answered");

    // Lets the backend finish before counting, so that a late second reply to any of the six calls
    // would be seen.
    ASSERT_TRUE(app.backend().settle());
    std::map<std::uint64_t, int> replies;
    // Groups the replies by call id and leaves out other messages. Six calls must give six ids
    // with one reply each.
    for (const auto& d : app.backend().deliveries("panel")) {
        if (d.message.kind == ui::PageMessage::Kind::reply) {
            ++replies[d.message.id];
        }
    }
    EXPECT_EQ(replies.size(), 6u);
    for (const auto& [id, count] : replies) {
        EXPECT_EQ(count, 1) << "call " << id;
    }

    std::lock_guard lock(seen.mutex);
    // A command that never ran has no entry; the lookup then adds an empty string and the
    // comparison fails.
    EXPECT_EQ(seen.where["snapshot"], "main");
    EXPECT_EQ(seen.where["set_run_hub"], "kiv-task");
    EXPECT_EQ(seen.where["lock_guard"], "kiv-blocking");
}

// ---- a reply that carries the snapshot ----

std::promise<void> reply_built;
// Together with reply_built this forms a handshake: the command reports that its snapshot is
// taken, then waits for permission to answer. A promise can be fulfilled only once, so the command
// may run only once per process.
std::promise<void> reply_may_go;

// Builds its reply, then waits before it answers.
const Command late_reply_table[] = {
    {"set_run_hub",
     Runs::task,
     {},
     [](ui::App&, const shell::Services& services, ui::Invocation&) -> commands::Answer {
         // The snapshot must be taken before the signal. Built later, it could already contain the
         // change that the test makes in between, and the reply would not be the older one.
         commands::Answer answer = commands::snapshot_reply(core::build_snapshot(*services.core));
         reply_built.set_value();
         // Blocks a task thread and not the main one, so the test can still emit a snapshot and
         // settle while the reply is held back.
         reply_may_go.get_future().wait();
         return answer;
     },
     context::settings_window},
};

TEST(SnapshotReplies, AReplyOlderThanTheLastEventIsFollowedByTheNextEmission) {
    CommandsApp::Options options;
    options.table = late_reply_table;
    CommandsApp app(options);
    app.listen("settings");
    std::future<void> built = reply_built.get_future();
    // Sent without waiting for the reply, because the reply comes only after this test has
    // released it further down.
    auto call = app.backend().send_call("settings", "set_run_hub", json::object());
    ASSERT_TRUE(call);
    // The limit turns a command that never started into a failure instead of a hang.
    ASSERT_EQ(built.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // A change after the reply was built: its event reaches the page first.
    app.core->supervisor.lock()->last_exit = core::LastExit{"t", "newer", 1};
    shell::emit_snapshot(app.app(), *app.services);
    ASSERT_TRUE(app.backend().settle());
    // Released only after settling, when the event has been delivered. That fixes the order in
    // which the page receives the two.
    reply_may_go.set_value();
    ASSERT_TRUE(app.backend().wait_reply("settings", *call));
    ASSERT_TRUE(app.backend().settle());
    // The first reply dates from listen(). The event with the newer state follows, and the held
    // reply comes last, leaving the page with the older state.
    EXPECT_EQ(app.page_stream("settings"), (std::vector<std::string>{"reply", "event", "reply"}));

    // Nothing changes, but the page shows the reply's older state: the next
    // emission brings it the newest.
    shell::emit_snapshot(app.app(), *app.services);
    ASSERT_TRUE(app.backend().settle());
    EXPECT_EQ(app.page_stream("settings").back(), "event");
    // The body is read as well as the kind: it must hold the exit text set above, so the page ends
    // with the newest state and not with another copy of the old one.
    const auto events = app.backend().events("settings");
    ASSERT_FALSE(events.empty());
    EXPECT_NE(std::get<std::string>(events.back().body).find("newer"), std::string::npos);
}

} // namespace
} // namespace kiv::commands_test
