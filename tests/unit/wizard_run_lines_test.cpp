/*
 * Checks how a step's output becomes lines and JSON events, how outcomes and labels are written,
 * and how the wizard runs one step at a time. split_lines keeps an unfinished line in the
 * LineBuffer between calls and take_rest_line hands over what is left; stdout_event and
 * stderr_event_of then turn a line into event text, or into nothing if it is blank. In the slot
 * test, the object from begin_step holds the wizard's single slot until end_step or its own
 * destruction.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "wizard/step_runner.h"

namespace kiv::wizard_test {
namespace {

using wizard::LineBuffer;

TEST(WizardLines, SplitKeepsUnfinishedLinesAndDropsOneCarriageReturn) {
    LineBuffer buffer;
    // The "b" after the newline waits in the buffer and is put before the next piece, so "c\r\r\n"
    // completes the line "bc\r": one carriage return goes with the newline and the other stays.
    // The lone newline after it gives an empty line, which is kept.
    EXPECT_EQ(wizard::split_lines(buffer, "a\r\nb"), std::vector<std::string>{"a"});
    EXPECT_EQ(wizard::split_lines(buffer, "c\r\r\n\n"), (std::vector<std::string>{"bc\r", ""}));
    EXPECT_EQ(wizard::split_lines(buffer, "tail"), std::vector<std::string>{});
    EXPECT_EQ(wizard::take_rest_line(buffer), "tail");
    EXPECT_TRUE(buffer.bytes.empty());
    // Bad bytes become U+FFFD.
    EXPECT_EQ(wizard::split_lines(buffer, "x\xff y\n"),
              std::vector<std::string>{"x\xEF\xBF\xBD y"});
}

TEST(WizardLines, ALineOverOneMebibyteKeepsItsFirstMebibyte) {
    LineBuffer buffer;
    const std::string big(2 * 1024 * 1024, 'a');
    // Delivered in pieces, as a pipe would.
    std::vector<std::string> lines;
    // 2 MiB in pieces of 16384 bytes makes 128 calls, none with a newline, so no line comes out
    // yet.
    for (std::size_t at = 0; at < big.size(); at += 16384) {
        auto got = wizard::split_lines(buffer, std::string_view(big).substr(at, 16384));
        lines.insert(lines.end(), got.begin(), got.end());
    }
    // The flag records that bytes past the limit were dropped while the line is still open.
    EXPECT_TRUE(buffer.truncated);
    // The newline ends the long line, which comes out cut to the limit, and clears the flag so
    // that "next" starts afresh.
    auto got = wizard::split_lines(buffer, "\nnext\n");
    lines.insert(lines.end(), got.begin(), got.end());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), wizard::max_line_bytes);
    EXPECT_EQ(lines[1], "next");
    EXPECT_FALSE(buffer.truncated);
}

TEST(WizardLines, StandardOutputEvents) {
    struct Case {
        // A std::string, not a C string, so that the case with a NUL keeps the text behind it.
        std::string line;
        std::optional<std::string> want;
    } cases[] = {
        {"   {\"a\":1}   ", R"({"a":1})"},
        {"  hello  ", R"({"event":"text","line":"  hello"})"},
        {"[1,2]", R"({"event":"text","line":"[1,2]"})"},
        {"{\"a\":1} x", R"({"event":"text","line":"{\"a\":1} x"})"},
        {R"({"b":1,"a":2,"a":3})", R"({"a":3,"b":1})"},
        {R"({"z":{"y":1,"x":[{"d":1,"c":2}]}})", R"({"z":{"x":[{"c":2,"d":1}],"y":1}})"},
        {"{\"a\":1}\t\r", R"({"a":1})"},
        {"{broken", R"({"event":"text","line":"{broken"})"},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"\xC2\xA0\xE3\x80\x80", std::nullopt}, // no-break space, ideographic space
        {"x\xE3\x80\x80", R"({"event":"text","line":"x"})"},
        // Text after a NUL is not skipped.
        {std::string("{\"event\":\"log\",\"line\":\"x\"}") + '\0' + " junk",
         R"({"event":"text","line":"{\"event\":\"log\",\"line\":\"x\"}\u0000 junk"})"},
        // The runner's own events cannot come from the child.
        {R"({"code":0,"event":"ended"})",
         R"({"event":"text","line":"{\"code\":0,\"event\":\"ended\"}"})"},
        {R"({"event":"stderr","line":"x"})",
         R"({"event":"text","line":"{\"event\":\"stderr\",\"line\":\"x\"}"})"},
        {R"({"event":"x","event":"ended"})",
         R"({"event":"text","line":"{\"event\":\"x\",\"event\":\"ended\"}"})"},
        {R"({"event":["ended"]})", R"({"event":["ended"]})"},
    };
    // A line that is a JSON object once trimmed is written out again with its keys sorted at every
    // depth, the last of two equal keys winning. Anything else that is not blank becomes a text
    // event, losing blanks at its end but not at its start. Because the last key wins, "ended" is
    // caught as a second "event" member too, while an array holding "ended" is not that string and
    // passes.
    for (const Case& c : cases) {
        EXPECT_EQ(wizard::stdout_event(c.line), c.want) << c.line;
    }
}

TEST(WizardLines, NestingDeeperThan127LevelsIsText) {
    // Builds one object around arrays, in compact form: nested(3) is {"a":[[1]]}.
    auto nested = [](int levels) {
        std::string s;
        for (int i = 0; i < levels; ++i) {
            s += i == 0 ? "{\"a\":" : "[";
        }
        s += "1";
        for (int i = levels - 1; i >= 0; --i) {
            s += i == 0 ? "}" : "]";
        }
        return s;
    };
    // The text is already compact, so an accepted line comes back unchanged. One level more and
    // the whole line is sent as text.
    EXPECT_EQ(wizard::stdout_event(nested(127)), nested(127));
    EXPECT_EQ(wizard::stdout_event(nested(128)), wizard::text_event(nested(128)));
}

TEST(WizardLines, StandardErrorEvents) {
    // Standard error is not parsed: even a JSON object stays plain text inside a stderr event.
    EXPECT_EQ(wizard::stderr_event_of("  {\"a\":1}  "),
              R"({"event":"stderr","line":"  {\"a\":1}"})");
    EXPECT_EQ(wizard::stderr_event_of("   "), std::nullopt);
}

TEST(WizardLines, EndedEventAndReply) {
    std::vector<std::string> sent;
    wizard::StepOutcome outcome;
    outcome.code = 0;
    // The outcome goes to the callback as an event and is also returned unchanged, so the caller
    // can use it for its reply.
    auto back = wizard::send_ended([&](std::string t) { sent.push_back(std::move(t)); }, outcome);
    EXPECT_EQ(back, outcome);
    EXPECT_EQ(
        sent,
        std::vector<std::string>{
            R"({"cancelled":false,"code":0,"event":"ended","signal":null,"timed_out":false})"});
    // The reply has a fixed member order and no "event" member, unlike the event above with its
    // sorted keys.
    EXPECT_EQ(wizard::serialize_step_outcome(outcome),
              R"({"code":0,"signal":null,"timed_out":false,"cancelled":false})");
    wizard::StepOutcome killed;
    // A step ended by a signal has no exit code, so code stays unset and is written as null.
    killed.signal = 9;
    killed.timed_out = true;
    EXPECT_EQ(wizard::serialize_step_outcome(killed),
              R"({"code":null,"signal":9,"timed_out":true,"cancelled":false})");
}

TEST(WizardLines, RunLabels) {
    wizard::StepSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {"-m", "kiv_core", "--lang", "en", "setup", "run", "doctor", "--json"};
    // The short label puts "kiv" in place of the interpreter and "-m kiv_core"; step_label keeps
    // the full command.
    EXPECT_EQ(wizard::run_label(spec), "kiv --lang en setup run doctor --json");
    EXPECT_EQ(wizard::step_label(spec),
              "/usr/bin/python3 -m kiv_core --lang en setup run doctor --json");
    spec.program = "/home/u/.local/bin/uv";
    spec.args = {"tool", "install", "kiv-core"};
    EXPECT_EQ(wizard::run_label(spec), "/home/u/.local/bin/uv tool install kiv-core");
}

TEST(WizardSlot, OneStepAtATimeAndCancelOnlyReachesTheRunningOne) {
    wizard::Wizard state;
    EXPECT_FALSE(wizard::cancel_running_step(state)); // nothing runs: no effect
    {
        auto first = wizard::begin_step(state);
        ASSERT_TRUE(first);
        // The cancel sent while nothing was running has not carried over to this step.
        EXPECT_FALSE(first->cancel().load());
        auto second = wizard::begin_step(state);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "Another step is still running.");
        // The refused second start left the slot with the first step, so the cancel still reaches
        // that one.
        EXPECT_TRUE(wizard::cancel_running_step(state));
        EXPECT_TRUE(first->cancel().load());
        // Frees the slot at once, although first itself lives until the closing brace.
        wizard::end_step(*first);
        auto third = wizard::begin_step(state);
        ASSERT_TRUE(third);
        EXPECT_FALSE(third->cancel().load()); // a new flag per step
        // Dropped without end_step: the slot is freed all the same.
    }
    EXPECT_TRUE(wizard::begin_step(state));
}

} // namespace
} // namespace kiv::wizard_test
