/*
 * Checks the way from a JSON step request to a command line, and the settings used to install with
 * uv. parse_spec looks at the kind, the fields and their types; step_arguments then checks the
 * values and builds the arguments with a time limit, so a malformed feature id passes the first
 * and fails in the second. prepare_input turns the optional input into one line of JSON. The
 * install cases cover the temporary folder, the version pin and the uv commands; the first of them
 * changes the real TMPDIR and puts it back.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "unit/wizard_run_env.h"
#include "wizard/install.h"
#include "wizard/setup_steps.h"

namespace kiv::wizard_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(WizardSetupSteps, FeatureIds) {
    // 32 characters is the longest id accepted; the list of bad ids adds one more to reach 33.
    const std::string id32(32, 'a');
    for (std::string good : {std::string("a"), id32, std::string("tele-"), std::string("a--b"),
                             std::string("abc123"), std::string("init")}) {
        EXPECT_TRUE(wizard::check_feature_id(good)) << good;
    }
    // Each entry breaks one rule: too long, empty, a digit or hyphen in front, a capital, an
    // underscore, a space, a letter outside ASCII.
    for (std::string bad :
         {id32 + "a", std::string(""), std::string("1abc"), std::string("-a"), std::string("Abc"),
          std::string("a_b"), std::string("a b"), std::string("caf\xC3\xA9")}) {
        EXPECT_FALSE(wizard::check_feature_id(bad)) << bad;
    }
    EXPECT_EQ(wizard::check_feature_id("Abc").error(), "\"Abc\" is not a feature id.");
}

TEST(WizardSetupSteps, QuotedForm) {
    EXPECT_EQ(wizard::quoted("a\"b\\c"), R"("a\"b\\c")");
    // The length of 4 is given so that the final NUL is part of the string instead of ending it.
    EXPECT_EQ(wizard::quoted(std::string("\t\r\n\0", 4)), R"("\t\r\n\0")");
    // Control characters without a short escape are written as their hex code in braces, without
    // leading zeros. The printable "[1m" stays, so the result no longer works as a terminal
    // sequence.
    EXPECT_EQ(wizard::quoted("\x1b[1m\x7f"), R"("\u{1b}[1m\u{7f}")");
    // Printable letters outside ASCII are kept, but U+202E, which reverses the direction of the
    // text after it, is escaped.
    EXPECT_EQ(wizard::quoted("caf\xC3\xA9 \xE2\x80\xAE"), "\"caf\xC3\xA9 \\u{202e}\"");
}

TEST(WizardSetupSteps, SpineFolders) {
    // The slash and 1023 letters make 1024 bytes, the longest path accepted; one more letter is
    // refused below.
    const std::string exact = "/" + std::string(1023, 'd');
    for (const std::string& good : {std::string("/a"), exact}) {
        EXPECT_TRUE(wizard::check_spine_dir(good)) << good.size();
    }
    // The root alone, relative paths, an empty path and a path with a NUL inside are refused as
    // well.
    for (const std::string& bad : {std::string("/"), std::string("rel/x"), std::string(""),
                                   exact + "d", std::string("/a\0b", 4)}) {
        EXPECT_FALSE(wizard::check_spine_dir(bad)) << bad;
    }
    EXPECT_EQ(wizard::check_spine_dir("/").error(), "\"/\" is not a folder for the spine.");
}

TEST(WizardSetupSteps, StepTable) {
    using Args = std::vector<std::string>;
    struct Case {
        json spec;
        Args args;
        std::uint64_t limit;
    } cases[] = {
        {json{{"kind", "install"}, {"features", {"a", "b", "a"}}},
         Args{"setup", "install", "--features", "a,b,a", "--json"}, 1800},
        {json{{"kind", "run"}, {"target", "doctor"}}, Args{"setup", "run", "doctor", "--json"},
         1800},
        {json{{"kind", "telegram_pair"}, {"extra", 1}}, Args{"telegram", "pair", "--json"}, 720},
        {json{{"kind", "spine_deploy"}, {"dir", "/srv/spine"}},
         Args{"net", "spine", "deploy", "/srv/spine", "--json"}, 900},
    };
    // Features are joined with commas in the order given and repeats are kept, so a, b, a becomes
    // "a,b,a". The member "extra" is not one the kind reads and does not matter.
    for (const Case& c : cases) {
        auto spec = wizard::parse_spec(c.spec);
        ASSERT_TRUE(spec) << spec.error();
        auto args = wizard::step_arguments(*spec);
        ASSERT_TRUE(args) << args.error();
        EXPECT_EQ(args->args, c.args);
        EXPECT_EQ(args->limit_seconds, c.limit);
    }
}

TEST(WizardSetupSteps, StepValueErrors) {
    struct Case {
        json spec;
        std::string error;
    } cases[] = {
        {json{{"kind", "install"}, {"features", json::array()}},
         "Choose between 1 and 32 features to install."},
        {json{{"kind", "install"}, {"features", std::vector<std::string>(33, "a")}},
         "Choose between 1 and 32 features to install."},
        {json{{"kind", "install"}, {"features", {"ok", "Bad", "_x"}}},
         "\"Bad\" is not a feature id."},
        {json{{"kind", "run"}, {"target", "../x"}}, "\"../x\" is not a feature id."},
        {json{{"kind", "spine_deploy"}, {"dir", "x"}}, "\"x\" is not a folder for the spine."},
    };
    // The lists of 0 and 33 features lie just outside the range on either side. With several bad
    // ids the first is reported: "Bad", not "_x".
    for (const Case& c : cases) {
        auto spec = wizard::parse_spec(c.spec);
        // Parsing must succeed here, since these requests have the right shape and only their
        // values are wrong.
        ASSERT_TRUE(spec) << spec.error();
        auto args = wizard::step_arguments(*spec);
        ASSERT_FALSE(args);
        EXPECT_EQ(args.error(), c.error);
    }
}

TEST(WizardSetupSteps, SpecReaderRefusals) {
    struct Case {
        json spec;
        std::string error;
        // A json object holds one value per key, so a repeated member cannot be seen in spec and
        // its name is passed separately.
        std::vector<std::string> repeated = {}; // members the page gave twice
    } cases[] = {
        {json{{"features", {"a"}}}, "missing field `kind`"},
        {json{{"kind", "dance"}},
         "unknown variant `dance`, expected one of `install`, `run`, `telegram_pair`, "
         "`spine_deploy`"},
        {json{{"kind", "run"}}, "missing field `target`"},
        {json{{"kind", "run"}, {"target", 3}}, "invalid type: integer `3`, expected a string"},
        {json{{"kind", "install"}, {"features", "a"}},
         "invalid type: string \"a\", expected a sequence"},
        {json{{"kind", 1}}, "invalid type: integer `1`, expected a string"},
        {json{{"kind", "run"}, {"target", "doctor"}}, "duplicate field `kind`", {"kind"}},
        {json{{"kind", "run"}, {"target", "doctor"}}, "duplicate field `target`", {"target"}},
        {json{{"kind", "spine_deploy"}, {"dir", "/a"}}, "duplicate field `dir`", {"x", "dir"}},
    };
    for (const Case& c : cases) {
        // A repeated member is refused even when its value is valid. In the last case "x" is
        // skipped because spine_deploy does not read it, and "dir" is reported.
        auto spec = wizard::parse_spec(c.spec, c.repeated);
        ASSERT_FALSE(spec) << c.spec.dump();
        EXPECT_EQ(spec.error(), c.error);
    }
    // A member the kind does not read is ignored, given twice or not.
    EXPECT_TRUE(wizard::parse_spec(json{{"kind", "telegram_pair"}, {"target", "x"}}, {"target"}));
}

TEST(WizardSetupSteps, Input) {
    // The star unwraps the result; the nullopt inside means there is no input. A JSON null counts
    // the same as no value.
    EXPECT_EQ(*wizard::prepare_input(std::nullopt), std::nullopt);
    EXPECT_EQ(*wizard::prepare_input(json(nullptr)), std::nullopt);
    // An empty object is still input and gives a line of its own, unlike null.
    EXPECT_EQ(*wizard::prepare_input(json::object()), std::optional<std::string>("{}\n"));
    // Keys are sorted at every depth and blanks inside strings are kept. The newline ends the
    // line.
    EXPECT_EQ(*wizard::prepare_input(json{{"b", {{"d", 1}, {"c", " x "}}}, {"a", 2}}),
              std::optional<std::string>(R"({"a":2,"b":{"c":" x ","d":1}})"
                                         "\n"));
    for (const json& wrong : {json::array(), json("x"), json(3), json(true)}) {
        auto got = wizard::prepare_input(wrong);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "The input must be a JSON object.");
    }
    // {"k":"…"} is 8 bytes around the text.
    json at_limit = {{"k", std::string(wizard::max_input_bytes - 8, 'x')}};
    auto accepted = wizard::prepare_input(at_limit);
    ASSERT_TRUE(accepted);
    // The limit counts the JSON without its newline, so text of exactly the limit comes out one
    // byte longer.
    EXPECT_EQ((*accepted)->size(), wizard::max_input_bytes + 1);
    // One more letter puts the JSON itself one byte over the limit.
    json over = {{"k", std::string(wizard::max_input_bytes - 7, 'x')}};
    EXPECT_EQ(wizard::prepare_input(over).error(), "The input is larger than 64 KiB.");
}

TEST(WizardInstall, OnlyAnAbsoluteTmpdirIsTheTemporaryFolder) {
    const char* saved = std::getenv("TMPDIR");
    // Copied before the variable is changed. The optional keeps an unset TMPDIR apart from an
    // empty one, so each is restored as it was.
    const std::optional<std::string> before =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        std::optional<std::string> tmpdir;
        fs::path root;
    } cases[] = {
        {"/var/tmp/me", "/var/tmp/me"},
        {"tmp", "/tmp"},
        {"./t", "/tmp"},
        {"", "/tmp"},
        {"  ", "/tmp"},
        {std::nullopt, "/tmp"},
    };
    for (const Case& c : cases) {
        if (c.tmpdir) {
            ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        // The variable is read at each call. A relative value would depend on the current folder,
        // so it gives /tmp, as do empty, blank and unset ones.
        EXPECT_EQ(wizard::install_options_from_process().temp_root, c.root)
            << c.tmpdir.value_or("(unset)");
    }
    if (before) {
        ::setenv("TMPDIR", before->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

TEST(WizardInstall, VersionPin) {
    struct Case {
        std::optional<std::string> raw;
        std::optional<std::string> pin;
    } cases[] = {
        {"  1.4.0  ", "1.4.0"},   {"1.4.0rc1", "1.4.0rc1"}, {"1.4.0+local.2", "1.4.0+local.2"},
        {"latest", std::nullopt}, {"v1.4.0", std::nullopt}, {"1.4 .0", std::nullopt},
        {"1_4", std::nullopt},    {"   ", std::nullopt},    {std::nullopt, std::nullopt},
    };
    // Blanks around the version are trimmed, but one inside it is refused, as are an underscore
    // and a leading letter. A refused value gives no pin, the same as an unset one.
    for (const Case& c : cases) {
        EXPECT_EQ(wizard::install_pin(c.raw), c.pin) << c.raw.value_or("(unset)");
    }
}

TEST(WizardInstall, UvToolSpecs) {
    MapEnv env;
    std::vector<std::string> names;
    wizard::ChildEnvParams params{
        "/home/u", env, names, fs::path("/data"), std::nullopt, fs::path("/home/u/.local/bin/uv")};
    auto unpinned = wizard::uv_tool_install_spec(params, "/home/u/.local/bin/uv", std::nullopt);
    // "--with" puts kiv-tui into the same tool environment as kiv-core.
    EXPECT_EQ(unpinned.args,
              (std::vector<std::string>{"tool", "install", "kiv-core", "--with", "kiv-tui"}));
    EXPECT_EQ(unpinned.limit, std::chrono::seconds(1800));
    // The parameters carry the folder /data, yet KIV_HOME is not set for the install.
    EXPECT_FALSE(unpinned.env.contains("KIV_HOME"));
    auto pinned = wizard::uv_tool_install_spec(params, "/home/u/.local/bin/uv", "1.4.0");
    // The pin is applied to both packages, which keeps them at the same version.
    EXPECT_EQ(pinned.args, (std::vector<std::string>{"tool", "install", "kiv-core==1.4.0", "--with",
                                                     "kiv-tui==1.4.0"}));
    auto upgrade = wizard::uv_tool_upgrade_spec(params, "/home/u/.local/bin/uv");
    // The upgrade takes no pin and names only kiv-core.
    EXPECT_EQ(upgrade.args, (std::vector<std::string>{"tool", "upgrade", "kiv-core"}));
    EXPECT_EQ(upgrade.program, fs::path("/home/u/.local/bin/uv"));
}

} // namespace
} // namespace kiv::wizard_test
