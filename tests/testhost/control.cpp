/*
 * Lets another process drive a headless app by text lines: a request is a verb and its arguments,
 * and the reply is "ok" or "err" followed by JSON. run() waits for the setup to finish, announces
 * the app with a "ready" line and then passes each input line to handle(), which turns it into
 * calls on the backend or the app. Requests are handled one after another on the thread in run(),
 * so a waiting request holds up those behind it. The end of the input and the "quit" request both
 * leave through shell::quit_app.
 */
#include "control.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "context/security_policy.h"
#include "core/core.h"
#include "platform/ipc_wire.h"
#include "shell/quit.h"
#include "shell/tray_menu.h"

namespace kiv::testhost {

namespace {

namespace ui = platform::ui;
namespace headless = platform::headless;
using json = nlohmann::json;

constexpr std::chrono::milliseconds default_wait{20000};

// A request with nothing to report is answered with JSON null, so a reply has a value after its
// first word either way.
std::string ok(const json& value = nullptr) {
    return "ok " + ui::json_text(value);
}
// As a JSON string, a message with a line break in it still fits on one reply line.
std::string err(const std::string& message) {
    return "err " + ui::json_text(message);
}
std::string err_of(const base::Status& status) {
    return err(status.error());
}

std::string reply_of(const base::Status& status) {
    return status ? ok() : err_of(status);
}

// Splits off the first word of `rest`; the rest keeps what follows its one
// separating space.
std::string take_word(std::string_view& rest) {
    // Without a space, `find` gives npos, so the whole text is the word and nothing remains.
    // "wait-gone main 500" yields "wait-gone" and leaves "main 500"; two spaces in a row make the
    // next word empty.
    const std::size_t space = rest.find(' ');
    std::string word(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return word;
}

// Parses without exceptions. The empty optional means malformed text only; the valid text `null`
// comes back as a JSON null value.
std::optional<json> parse_json(std::string_view text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

// Text that parses as JSON is embedded as that value, other text as a plain string, and bytes as
// an object with base64. So the text {"a":1} becomes an object, while hello becomes "hello".
json body_json(const ui::Body& body) {
    if (const auto* text = std::get_if<std::string>(&body)) {
        json value = json::parse(*text, nullptr, false);
        return value.is_discarded() ? json(*text) : value;
    }
    return json{{"bytes", ui::wire::base64_encode(std::get<ui::Bytes>(body))}};
}

std::string policy_name(ui::ActivationPolicy policy) {
    return policy == ui::ActivationPolicy::regular ? "regular" : "accessory";
}

// "page" is what the window's options hold, while "document" is the page in the window's own
// state.
json window_json(const headless::WindowState& w) {
    return json{{"label", w.options.label},
                {"page", w.options.page},
                {"title", w.options.title},
                {"visible", w.visible},
                {"focused", w.focused},
                {"minimized", w.minimized},
                {"document", w.page},
                {"width", w.options.inner_size.width},
                {"height", w.options.inner_size.height}};
}

std::string item_kind(ui::MenuItemKind kind) {
    switch (kind) {
    case ui::MenuItemKind::normal:
        return "normal";
    case ui::MenuItemKind::check:
        return "check";
    case ui::MenuItemKind::separator:
        return "separator";
    case ui::MenuItemKind::submenu:
        return "submenu";
    case ui::MenuItemKind::predefined:
        return "predefined";
    }
    return "normal";
}

json menu_json(const headless::HeadlessBackend& backend, ui::MenuId menu, int depth = 0) {
    json items = json::array();
    for (const headless::MenuEntry& entry : backend.menu(menu)) {
        json item{{"id", entry.spec.id},
                  {"kind", item_kind(entry.spec.kind)},
                  {"text", entry.spec.text},
                  {"enabled", entry.spec.enabled},
                  {"checked", entry.spec.checked}};
        // Nesting stops at depth 8, which bounds the recursion: nine levels are listed, and a
        // submenu on the last one appears without "items".
        if (entry.spec.kind == ui::MenuItemKind::submenu && depth < 8) {
            item["items"] = menu_json(backend, entry.spec.submenu, depth + 1);
        }
        items.push_back(std::move(item));
    }
    return items;
}

json dialog_json(const headless::DialogRecord& d) {
    json out{{"id", d.dialog},
             {"kind", d.kind == headless::DialogRecord::Kind::message ? "message" : "folder"},
             {"answered", d.answered},
             {"parent", d.parent ? json(*d.parent) : json(nullptr)}};
    // Only message dialogs have text, buttons and a level; a folder dialog reports just its title
    // besides the common fields.
    if (d.kind == headless::DialogRecord::Kind::message) {
        out["title"] = d.message.title;
        out["text"] = d.message.text;
        out["buttons"] = d.message.buttons;
        out["level"] = d.message.kind == ui::MessageKind::info      ? "info"
                       : d.message.kind == ui::MessageKind::warning ? "warning"
                                                                    : "error";
    } else {
        out["title"] = d.folder.title;
    }
    return out;
}

// Returns a copy, so the record can be used after the list is gone.
std::optional<headless::DialogRecord> find_dialog(const headless::HeadlessBackend& backend,
                                                  std::uint64_t id) {
    for (const headless::DialogRecord& d : backend.dialogs()) {
        if (d.dialog == id) {
            return d;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(const std::string& word) {
    // Requiring digits keeps out signs, as stoull would accept "-1" and wrap it round. The limit
    // of 18 digits keeps the value below 10^18, so stoull cannot throw for range.
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos ||
        word.size() > 18) {
        return std::nullopt;
    }
    return std::stoull(word);
}

// A missing or unreadable time falls back to the default: "500" waits up to 500 ms, while "" and
// "5s" wait up to 20 seconds.
std::chrono::milliseconds wait_of(const std::string& word) {
    if (std::optional<std::uint64_t> ms = parse_u64(word)) {
        return std::chrono::milliseconds(*ms);
    }
    return default_wait;
}

// The condition is tested before the clock, so a limit of 0 still checks it once.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

Control::Control(Output& out, headless::HeadlessBackend& backend, std::shared_ptr<ui::App> app,
                 std::shared_ptr<const shell::Services> services, const context::AssetTable& assets)
    : out_(out), backend_(backend), app_(std::move(app)), services_(std::move(services)),
      assets_(assets) {}

void Control::run() {
    // The setup step runs before the loop; a task that ran on the loop
    // comes after it.
    if (base::Status settled = backend_.settle(); !settled) {
        out_.line(err("the app did not start: " + settled.error()));
        return;
    }
    json ready{{"pid", static_cast<long long>(::getpid())}};
    // The Core is an optional part; without it the ready line carries only the pid.
    if (const std::shared_ptr<core::Core>& core = services_->core) {
        ready["data_dir"] = core->data_dir.string();
        ready["log"] = core->logger->path().string();
        ready["version"] = core->version;
    }
    out_.line("ready " + ready.dump());

    // Read with read(2), not through stdio: a thread blocked inside stdio
    // holds the stream's lock, and the exit's flush of every stream would
    // wait for it for ever.
    std::string pending;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // A signal can interrupt the read before any input came; that is not the end of the input.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the input and a negative value a read error; both leave the loop and
        // quit the app.
        if (n <= 0) {
            break;
        }
        // A read can end in the middle of a line or bring several. After "ping\nwin", ping is
        // answered and "win" stays in `pending` until its newline arrives; a last line without a
        // newline is not run.
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Accepts lines that end in CR LF as well.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.empty()) {
                continue;
            }
            // An empty answer means handle() has already written the reply itself, as "quit" does.
            if (std::string answer = handle(line); !answer.empty()) {
                out_.line(std::move(answer));
            }
        }
    }
    // Whoever drove the host is gone: quit as the user would, so the hub
    // the app runs is stopped.
    out_.flush();
    shell::quit_app(*app_, *services_, false);
}

// Arguments are taken from `rest` from left to right, so the order of the take_word calls is the
// request's syntax. A word cannot contain spaces; a last argument that uses all of `rest` can.
std::string Control::handle(const std::string& line) {
    std::string_view rest(line);
    const std::string verb = take_word(rest);

    if (verb == "ping") {
        return ok("pong");
    }
    if (verb == "windows") {
        json list = json::array();
        for (const headless::WindowState& w : backend_.windows()) {
            list.push_back(window_json(w));
        }
        return ok(list);
    }
    if (verb == "created") {
        return ok(backend_.created_labels());
    }
    if (verb == "wait-window" || verb == "wait-gone") {
        const std::string label = take_word(rest);
        const bool want = verb == "wait-window";
        // One condition serves both verbs: it holds when the window's existence equals `want`. The
        // optional word after the label is the time limit in milliseconds.
        const bool met = wait_for([&] { return backend_.window(label).has_value() == want; },
                                  wait_of(take_word(rest)));
        return met ? ok() : err("timed out waiting for " + label);
    }
    if (verb == "invoke" || verb == "invoke-remote") {
        const std::string label = take_word(rest);
        const std::string command = take_word(rest);
        // With nothing after the command name, the command gets an empty object.
        json args = json::object();
        if (!rest.empty()) {
            std::optional<json> parsed = parse_json(rest);
            if (!parsed) {
                return err("the arguments are not JSON");
            }
            args = std::move(*parsed);
        }
        // The two verbs differ only in the last argument, true for "invoke" and false for
        // "invoke-remote".
        base::Result<headless::Reply> reply =
            backend_.invoke(label, command, ui::Payload(std::move(args)), verb == "invoke");
        if (!reply) {
            return err(reply.error());
        }
        // The outer "ok" says only that a reply came. A command that failed shows as "ok": false
        // inside the JSON, whereas "err" above means the backend gave no reply.
        return ok(json{{"ok", reply->ok}, {"body", body_json(reply->body)}});
    }
    if (verb == "feed" || verb == "feed-remote") {
        const std::string label = take_word(rest);
        // Unlike "invoke", the rest of the line is passed on unparsed, so a malformed message can
        // be sent too.
        return reply_of(backend_.feed(label, rest, verb == "feed"));
    }
    if (verb == "events") {
        const std::string label = take_word(rest);
        json list = json::array();
        for (const ui::PageMessage& m : backend_.events(label)) {
            list.push_back(json{{"event", m.event}, {"payload", body_json(m.body)}});
        }
        return ok(list);
    }
    if (verb == "tray-click") {
        ui::TrayEvent event;
        // Imitates the release of the left button over the icon.
        event.kind = ui::TrayEvent::Kind::click;
        event.button = ui::MouseButton::left;
        event.state = ui::ButtonState::up;
        json rect{{"x", 1800}, {"y", 0}, {"width", 32}, {"height", 32}};
        if (!rest.empty()) {
            std::optional<json> parsed = parse_json(rest);
            if (!parsed || !parsed->is_object()) {
                return err("the rectangle is not a JSON object");
            }
            // Given keys replace the defaults and the others stay: {"x":100} gives x 100, y 0 and
            // a size of 32 by 32.
            rect.update(*parsed);
        }
        // `get` throws when a value has the wrong type, as with {"x":"left"}; catching it here
        // turns a bad request into an "err" reply.
        try {
            event.rect = ui::Rect{
                ui::PhysicalPosition{rect["x"].get<std::int32_t>(), rect["y"].get<std::int32_t>()},
                ui::PhysicalSize{rect["width"].get<std::uint32_t>(),
                                 rect["height"].get<std::uint32_t>()}};
        } catch (const json::exception&) {
            return err("the rectangle needs whole numbers x, y, width and height");
        }
        return reply_of(backend_.click_tray(shell::tray_id, event));
    }
    if (verb == "tray") {
        std::optional<headless::TrayState> tray = backend_.tray(shell::tray_id);
        if (!tray) {
            return err("no tray");
        }
        // A tray without a menu reports an empty list, not null.
        json out{{"tooltip", tray->spec.tooltip},
                 {"menu_on_left_click", tray->spec.menu_on_left_click},
                 {"highlighted", tray->highlighted},
                 {"menu", tray->spec.menu ? menu_json(backend_, *tray->spec.menu) : json::array()}};
        return ok(out);
    }
    if (verb == "app-menu") {
        std::optional<ui::MenuId> menu = backend_.app_menu();
        return ok(menu ? menu_json(backend_, *menu) : json::array());
    }
    if (verb == "menu") {
        return reply_of(backend_.choose_menu_item(take_word(rest)));
    }
    if (verb == "dialogs") {
        json list = json::array();
        for (const headless::DialogRecord& d : backend_.dialogs()) {
            list.push_back(dialog_json(d));
        }
        return ok(list);
    }
    if (verb == "answer") {
        std::optional<std::uint64_t> id = parse_u64(take_word(rest));
        const std::string how(rest);
        // A dialog is looked up only when the id could be read, so once the check below has
        // passed, `*id` is known to hold a value.
        std::optional<headless::DialogRecord> dialog =
            id ? find_dialog(backend_, *id) : std::nullopt;
        if (!dialog || dialog->kind != headless::DialogRecord::Kind::message) {
            return err("no such message dialog");
        }
        const std::vector<std::string>& buttons = dialog->message.buttons;
        ui::DialogAnswer answer;
        // The first button confirms and the second cancels: with "Delete" and "Keep", confirm
        // answers "Delete" and cancel "Keep". Where the dialog has no such button, "OK" or
        // "Cancel" stands in.
        if (how == "confirm") {
            answer.button = buttons.empty() ? std::string("OK") : buttons[0];
            answer.confirmed = true;
        } else if (how == "cancel") {
            answer.button = buttons.size() > 1 ? buttons[1] : std::string("Cancel");
        } else if (how == "dismiss") {
            // Dismissing means that no button was pressed, which differs from pressing the cancel
            // button.
            answer.button = std::nullopt;
        } else {
            return err("answer with confirm, cancel or dismiss");
        }
        return reply_of(backend_.answer_dialog(*id, answer));
    }
    if (verb == "choose-folder") {
        std::optional<std::uint64_t> id = parse_u64(take_word(rest));
        if (!id) {
            return err("no dialog id");
        }
        // An empty path optional stands for a cancelled choice. Otherwise the whole rest of the
        // line is the path, so it may contain spaces.
        ui::FolderChoice choice = std::optional<std::filesystem::path>();
        if (rest != "cancel") {
            choice = std::optional<std::filesystem::path>(std::filesystem::path(std::string(rest)));
        }
        return reply_of(backend_.choose_folder(*id, std::move(choice)));
    }
    if (verb == "close") {
        return reply_of(backend_.request_close(take_word(rest)));
    }
    if (verb == "focus") {
        return reply_of(backend_.focus(take_word(rest)));
    }
    if (verb == "blur") {
        return reply_of(backend_.lose_focus(take_word(rest)));
    }
    if (verb == "minimize") {
        return reply_of(backend_.minimize(take_word(rest)));
    }
    if (verb == "reload") {
        return reply_of(backend_.reload(take_word(rest)));
    }
    if (verb == "navigate") {
        const std::string label = take_word(rest);
        base::Result<bool> allowed = backend_.navigate(label, std::string(rest));
        // A refused navigation is "ok false"; "err" means that the backend could not carry out the
        // request.
        return allowed ? ok(*allowed) : err(allowed.error());
    }
    if (verb == "reopen") {
        return reply_of(backend_.reopen());
    }
    if (verb == "second-launch") {
        app_->second_launch({}, "/");
        return ok();
    }
    if (verb == "exit-request") {
        // No argument means a request without an exit code, which is not the same as code 0.
        std::optional<int> code;
        if (!rest.empty()) {
            try {
                // stoi throws both for text without a number and for one out of int's range;
                // either gives the error below.
                code = std::stoi(std::string(rest));
            } catch (const std::exception&) {
                return err("the exit code is not a number");
            }
        }
        return reply_of(backend_.request_exit(code));
    }
    if (verb == "settle") {
        return reply_of(backend_.settle());
    }
    if (verb == "policies") {
        json list = json::array();
        for (ui::ActivationPolicy p : backend_.activation_policies()) {
            list.push_back(policy_name(p));
        }
        return ok(list);
    }
    if (verb == "opened") {
        return ok(backend_.opened());
    }
    if (verb == "asset") {
        const std::string path(rest);
        std::optional<context::Asset> asset = context::find_asset(assets_, path);
        if (!asset) {
            return err("no asset " + path);
        }
        // Base64 lets an asset with arbitrary bytes travel inside a one-line JSON reply.
        json out{{"content_type", asset->content_type},
                 {"base64",
                  ui::wire::base64_encode(ui::Bytes(asset->bytes.begin(), asset->bytes.end()))}};
        // The policy is worked out only for paths ending in ".html"; for others the field is
        // present but empty.
        out["csp"] =
            path.ends_with(".html") ? context::page_security_policy(assets_, path) : std::string();
        return ok(out);
    }
    if (verb == "origin") {
        return ok(app_->content_origin());
    }
    if (verb == "quit") {
        // The process may end before another line could be written.
        out_.line(ok());
        out_.flush();
        shell::quit_app(*app_, *services_, false);
        // The reply is already out, so the empty string keeps run() from writing a second one. If
        // the process is still alive, run() goes on reading.
        return {};
    }
    // An unknown verb is answered as well, so the driver is not left waiting for a reply.
    return err("unknown request " + verb);
}

} // namespace kiv::testhost
