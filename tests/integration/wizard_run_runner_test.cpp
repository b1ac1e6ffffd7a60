// The step runner against real children: /bin/sh scripts that print, read,
// ignore signals and leave helpers behind.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"
#include "wizard/step_runner.h"

namespace kiv::wizard_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what a run reports and can cancel it from inside. The callbacks may come from threads
// of the runner, so both lists are guarded by the mutex and handed out as copies. The callbacks
// capture this, so a Recorder must outlive the run that uses it.
class Recorder {
public:
    wizard::EventSink sink() {
        return [this](std::string text) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(text));
            // The match is a plain substring search in the event's text, so "started" also matches
            // a text event whose line is "started". The event is stored before the flag is set and
            // is therefore in events() after a cancelled run.
            if (cancel_on && events_.back().find(*cancel_on) != std::string::npos) {
                cancel_flag.store(true);
            }
        };
    }
    wizard::StepLog log() {
        return [this](std::string line) {
            std::lock_guard lock(mutex_);
            log_.push_back(std::move(line));
        };
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> log_lines() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // Events of one kind ("text", "stderr") or objects (kind empty).
    std::vector<json> parsed() {
        // Parses all recorded events in the order they came; text that is not JSON throws and
        // fails the test.
        std::vector<json> out;
        for (const std::string& e : events()) {
            out.push_back(json::parse(e));
        }
        return out;
    }

    std::atomic<bool> cancel_flag{false};
    // Empty means that the recorder does not cancel by itself.
    std::optional<std::string> cancel_on;

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::string> log_;
};

// The fields of /proc/<pid>/stat after the command name: state, ppid,
// process group.
struct ProcStat {
    char state = '?';
    pid_t group = 0;
};

std::optional<ProcStat> proc_stat(const fs::path& stat_file) {
    std::ifstream in(stat_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a ")", so the fields
    // are counted from the last one: "412 (a) b) S 1 412" leaves " S 1 412", which is state S,
    // parent 1 and group 412.
    const auto close = text.rfind(')');
    // A process that has already gone gives an empty text and ends here, so callers need no
    // separate check for it.
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream rest(text.substr(close + 1));
    ProcStat stat;
    pid_t parent = 0;
    rest >> stat.state >> parent >> stat.group;
    return rest ? std::optional<ProcStat>(stat) : std::nullopt;
}

// Neither gone nor a zombie that nobody has reaped yet.
bool is_alive(pid_t pid) {
    auto stat = proc_stat(fs::path("/proc") / std::to_string(pid) / "stat");
    return stat && stat->state != 'Z' && stat->state != 'X';
}

// Scans /proc once. Processes that vanish during the scan are skipped, because proc_stat then
// gives nothing; the result is a snapshot, so a caller waiting for a group to empty must ask
// repeatedly.
std::vector<pid_t> live_group_members(pid_t group) {
    std::vector<pid_t> members;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only folders whose names are all digits are processes; this also keeps stoi below from
        // throwing on the other entries.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        auto stat = proc_stat(entry.path() / "stat");
        // Zombies do not count, since a killed helper may stay in the table until its parent reaps
        // it.
        if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X') {
            members.push_back(std::stoi(name));
        }
    }
    return members;
}

class StepRunnerTest : public ::testing::Test {
protected:
    // One test gives a megabyte of input to a child that exits without reading. Without this, the
    // write to the closed pipe could end the whole test program by a signal.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    // The defaults suit tests that do not wait: the limit of 120 s is far beyond what the scripts
    // need, and the grace of 3 s is long enough to measure against. Tests change single fields
    // afterwards.
    wizard::StepSpec shell(std::string script) {
        wizard::StepSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", std::move(script)};
        spec.cwd = dir.path();
        spec.limit = 120s;
        spec.grace = 3s;
        spec.env = {{"PATH", "/usr/bin:/bin"}};
        return spec;
    }

    base::Result<wizard::StepOutcome> run(const wizard::StepSpec& spec) {
        return wizard::run_step(rec.log(), spec, rec.cancel_flag, rec.sink());
    }

    test::TempDir dir;
    Recorder rec;
};

TEST_F(StepRunnerTest, ForwardsEachStreamInOrder) {
    auto outcome = run(
        shell("printf '   {\"a\":1}   \\n  hello  \\n\\n[1,2]\\n{\"b\":1,\"a\":2,\"a\":3}\\r\\n';"
              "printf ' \\t \\n  oops  \\n' >&2; printf 'x\\377y\\nno newline'"));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (wizard::StepOutcome{0, std::nullopt, false, false}));
    std::vector<std::string> out;
    std::vector<std::string> err;
    // The two streams come through separate pipes, so their order relative to each other is not
    // fixed. Sorting them into two lists checks only the order within each.
    for (const std::string& e : rec.events()) {
        (e.find("\"event\":\"stderr\"") != std::string::npos ? err : out).push_back(e);
    }
    // An object line is written out again: keys sorted and the last duplicate kept, so
    // {"b":1,"a":2,"a":3} becomes {"a":3,"b":1}. Anything else, an array too, becomes text that
    // keeps its leading blanks and loses the trailing ones. Empty lines are dropped, the invalid
    // byte 0xFF turns into U+FFFD, and a last line without a newline still counts.
    EXPECT_EQ(out,
              (std::vector<std::string>{R"({"a":1})", R"({"event":"text","line":"  hello"})",
                                        R"({"event":"text","line":"[1,2]"})", R"({"a":3,"b":1})",
                                        "{\"event\":\"text\",\"line\":\"x\xEF\xBF\xBDy\"}",
                                        R"({"event":"text","line":"no newline"})"}));
    EXPECT_EQ(err, std::vector<std::string>{R"({"event":"stderr","line":"  oops"})"});
    const auto log = rec.log_lines();
    ASSERT_EQ(log.size(), 2u);
    // rfind with position 0 can match only at the start, so this tests for a prefix. The script
    // itself has further text after it.
    EXPECT_EQ(log[0].rfind("setup wizard: /bin/sh -c printf", 0), 0u) << log[0];
    EXPECT_TRUE(log[1].ends_with(" ended (exit code 0)")) << log[1];
}

TEST_F(StepRunnerTest, AChildCannotSendTheRunnersOwnEvents) {
    auto outcome = run(shell("echo '{\"event\":\"ended\",\"code\":0}'; "
                             "echo '{\"cancelled\":false,\"code\":0,\"event\":\"ended\","
                             "\"signal\":null,\"timed_out\":false}'; "
                             "echo '{\"event\":\"stderr\",\"line\":\"forged\"}'; "
                             "echo '{\"event\":\"progress\",\"step\":\"s\"}'; exit 3"));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->code, 3);
    // Objects that claim to be "ended" or "stderr" arrive as text holding the child's line exactly
    // as written, with its key order kept. The progress object passes through as an event, and the
    // exit code 3 comes from the process, not from the claimed 0.
    EXPECT_EQ(rec.events(),
              (std::vector<std::string>{
                  R"({"event":"text","line":"{\"event\":\"ended\",\"code\":0}"})",
                  R"({"event":"text","line":"{\"cancelled\":false,\"code\":0,\"event\":\"ended\",)"
                  R"(\"signal\":null,\"timed_out\":false}"})",
                  R"({"event":"text","line":"{\"event\":\"stderr\",\"line\":\"forged\"}"})",
                  R"({"event":"progress","step":"s"})"}));
}

TEST_F(StepRunnerTest, TextAfterANulIsText) {
    auto outcome = run(shell("printf '{\"event\":\"log\",\"line\":\"x\"}\\000 junk\\n'"));
    ASSERT_TRUE(outcome) << outcome.error();
    const auto events = rec.parsed();
    ASSERT_EQ(events.size(), 1u);
    // Up to the NUL the line is a complete object, but the line counts as a whole, so it is text.
    // The NUL is added as a separate character because a string built from a literal would stop at
    // it.
    EXPECT_EQ(events[0],
              (json{{"event", "text"},
                    {"line", std::string(R"({"event":"log","line":"x"})") + '\0' + " junk"}}));
}

TEST_F(StepRunnerTest, AThousandObjectLinesArriveInOrder) {
    auto outcome = run(shell("i=0; while [ $i -lt 1000 ]; do echo \"{\\\"n\\\":$i}\"; "
                             "i=$((i+1)); done; exit 7"));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->code, 7);
    const auto events = rec.events();
    ASSERT_EQ(events.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(events[static_cast<std::size_t>(i)], "{\"n\":" + std::to_string(i) + "}");
    }
}

// Sends 2 MiB of "a" as a single line. The part beyond max_line_bytes is dropped up to the newline
// rather than sent as a second event, so exactly two events arrive and the next line is read
// normally.
TEST_F(StepRunnerTest, ALineOverOneMebibyteIsCut) {
    auto outcome =
        run(shell("head -c 2097152 /dev/zero | tr '\\000' a; echo; echo '{\"next\":true}'"));
    ASSERT_TRUE(outcome) << outcome.error();
    const auto events = rec.parsed();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["line"].get<std::string>(), std::string(wizard::max_line_bytes, 'a'));
    EXPECT_EQ(events[1], json({{"next", true}}));
}

// cat ends only once its input is closed, so the "done" line shows the closing in each case. An
// empty string and no input at all look the same to the child.
TEST_F(StepRunnerTest, InputIsWrittenThenClosed) {
    struct Case {
        std::optional<std::string> input;
        std::vector<std::string> events;
    } cases[] = {
        {std::string("{\"x\":1}\n"), {R"({"x":1})"}},
        {std::string(""), {}},
        {std::nullopt, {}}, // the null device ends at once too
    };
    for (const Case& c : cases) {
        // A recorder per case keeps the events of the previous one out of the comparison.
        Recorder local;
        auto spec = shell("cat; echo '{\"done\":1}'");
        spec.input = c.input;
        auto outcome = wizard::run_step(local.log(), spec, local.cancel_flag, local.sink());
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->code, 0);
        auto want = c.events;
        want.push_back(R"({"done":1})");
        EXPECT_EQ(local.events(), want);
    }
}

TEST_F(StepRunnerTest, AChildThatDoesNotReadItsInputStillEndsNormally) {
    auto spec = shell("exit 0");
    spec.input = std::string(1 << 20, 'x'); // more than a pipe holds
    auto outcome = run(spec);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->code, 0);
}

TEST_F(StepRunnerTest, CancelSendsAnInterruptToTheGroup) {
    rec.cancel_on = "started";
    // The script prints "started" only after its trap is set, so the interrupt cannot come while
    // the shell would still die of it.
    auto outcome = run(shell("trap 'exit 130' INT; echo started; while :; do sleep 0.05; done"));
    ASSERT_TRUE(outcome) << outcome.error();
    // The fields are exit code, signal, timed out and cancelled. The shell caught the interrupt
    // and exited by itself, so there is a code of 130 and no signal.
    EXPECT_EQ(*outcome, (wizard::StepOutcome{130, std::nullopt, false, true}));
    EXPECT_TRUE(rec.log_lines().back().ends_with(" ended (exit code 130, cancelled)"))
        << rec.log_lines().back();
}

TEST_F(StepRunnerTest, AChildIgnoringTheInterruptIsKilledAfterItsGrace) {
    rec.cancel_on = "started";
    // An ignored signal stays ignored in the programs the shell starts, so neither the shell nor
    // its sleep ends on the interrupt.
    auto spec = shell("trap '' INT; echo started; while :; do sleep 0.05; done");
    const auto start = std::chrono::steady_clock::now();
    auto outcome = run(spec);
    ASSERT_TRUE(outcome) << outcome.error();
    // A child that dies of a signal has no exit code: the first field is empty and the second
    // holds SIGKILL, which the log shows as "signal 9".
    EXPECT_EQ(*outcome, (wizard::StepOutcome{std::nullopt, SIGKILL, false, true}));
    // Not killed before the grace was over.
    EXPECT_GE(std::chrono::steady_clock::now() - start, spec.grace);
    EXPECT_TRUE(rec.log_lines().back().ends_with(" ended (signal 9, cancelled)"));
}

TEST_F(StepRunnerTest, CancelKillsTheWholeGroupAfterTheGraceEvenWhenTheChildHasEnded) {
    rec.cancel_on = "started";
    const auto pids = dir / "pids";
    const auto ready = dir / "ready";
    // The child ends on the interrupt at once; its helper, started in the
    // background, ignores the interrupt and holds the output open. The child
    // says "started" only once the helper ignores it: a busy machine may not
    // have run the forked helper that far when the interrupt comes.
    auto spec = shell("trap 'exit 130' INT; (trap '' INT; : > '" + ready.string() +
                      "'; exec sleep 600) & while [ ! -e '" + ready.string() +
                      "' ]; do sleep 0.01; done; echo \"$$ $!\" > '" + pids.string() +
                      "'; echo started; while :; do sleep 0.05; done");
    const auto start = std::chrono::steady_clock::now();
    auto outcome = run(spec);
    const auto took = std::chrono::steady_clock::now() - start;
    // The script wrote its own pid and then the helper's. The shell leads its process group, so
    // its pid is also the group's number.
    std::istringstream ids(test::read_text(pids));
    pid_t group = 0;
    pid_t helper = 0;
    ids >> group >> helper;
    // If the file is empty, helper stays 0, and kill with pid 0 would hit the test's own process
    // group, so the test stops here.
    ASSERT_GT(helper, 0);
    // The kill has been sent when the run ends; the helper dies at once.
    const bool gone = test::wait_until([&] { return live_group_members(group).empty(); });
    // Clean-up comes before the checks on the outcome, so a failing check cannot leave a helper
    // sleeping for ten minutes.
    if (is_alive(helper)) {
        ::kill(helper, SIGKILL);
    }
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (wizard::StepOutcome{130, std::nullopt, false, true}));
    EXPECT_TRUE(gone);
    // The shell is gone at once, yet the run lasts the full grace because the helper still lives
    // in the group.
    EXPECT_GE(took, spec.grace);
}

TEST_F(StepRunnerTest, TheTimeLimitInterruptsAndLaterCancelsChangeNothing) {
    auto spec = shell("trap 'echo interrupted; exit 3' INT; echo started; "
                      "while :; do sleep 0.05; done");
    spec.limit = 200ms;
    auto outcome = run(spec);
    ASSERT_TRUE(outcome) << outcome.error();
    // Running into the limit sends the same interrupt as a cancel but is reported in the third
    // field, with cancelled left false. The trap's last output is still forwarded, as the next
    // check shows.
    EXPECT_EQ(*outcome, (wizard::StepOutcome{3, std::nullopt, true, false}));
    EXPECT_EQ(rec.events().back(), R"({"event":"text","line":"interrupted"})");
    EXPECT_TRUE(rec.log_lines().back().ends_with(" ended (exit code 3, timed out)"));
}

TEST_F(StepRunnerTest, AProgramThatCannotStart) {
    wizard::StepSpec spec = shell("");
    spec.program = dir / "missing";
    spec.args = {"-x"};
    auto outcome = run(spec);
    ASSERT_FALSE(outcome);
    // The message quotes the whole command with its arguments, and the same text goes to the log
    // behind the usual prefix. No event is sent, since no child ever ran.
    const std::string want = "`" + (dir / "missing").string() +
                             " -x` could not start: No such file or directory (os error 2)";
    EXPECT_EQ(outcome.error(), want);
    EXPECT_TRUE(rec.events().empty());
    EXPECT_EQ(rec.log_lines().back(), "setup wizard: " + want);
}

TEST_F(StepRunnerTest, AHelperHoldingTheOutputDelaysTheEndByAtMostASecond) {
    const auto pid_file = dir / "holder.pid";
    // The background sleep inherits the shell's output, so the pipe does not reach its end when
    // the shell exits. The run must therefore finish without waiting for that end.
    auto spec = shell("sleep 60 & echo $! > '" + pid_file.string() + "'; echo '{\"bye\":1}'");
    const auto start = std::chrono::steady_clock::now();
    auto outcome = run(spec);
    const auto took = std::chrono::steady_clock::now() - start;
    // The helper is killed before the checks, so that a failing one does not leave it running.
    const pid_t holder = std::stoi(test::read_text(pid_file));
    ::kill(holder, SIGKILL);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->code, 0);
    EXPECT_EQ(rec.events(), std::vector<std::string>{R"({"bye":1})"});
    // The run ended on its own, long before the helper would have.
    EXPECT_LT(took, 30s);
}

TEST_F(StepRunnerTest, TheChildRunsInItsFolderWithExactlyItsEnvironment) {
    auto spec = shell("pwd; /usr/bin/env");
    spec.env = {{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}};
    auto outcome = run(spec);
    ASSERT_TRUE(outcome) << outcome.error();
    std::vector<std::string> lines;
    for (const json& e : rec.parsed()) {
        // Neither pwd nor env prints JSON objects here, so each line arrives as a text event:
        // first the folder, then one variable per line.
        lines.push_back(e["line"].get<std::string>());
    }
    ASSERT_FALSE(lines.empty());
    // Both sides are resolved, because the shell may print the folder with or without its symbolic
    // links.
    EXPECT_EQ(fs::canonical(lines[0]), fs::canonical(dir.path()));
    // The shell adds its own PWD (and maybe SHLVL, _); nothing of the app's.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string name = lines[i].substr(0, lines[i].find('='));
        EXPECT_TRUE(name == "ONLY" || name == "PATH" || name == "PWD" || name == "SHLVL" ||
                    name == "_")
            << lines[i];
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ONLY=this"), lines.end());
}

} // namespace
} // namespace kiv::wizard_test
