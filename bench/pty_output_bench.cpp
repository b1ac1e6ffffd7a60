// A chat terminal's output path side by side with a bare PTY reader, and
// the app's memory while a child floods a page that falls behind.
//
//   kiv_pty_output_bench [--rounds N] [--mib N] [--flood-seconds N]
//
// Throughput: the same child (128 MiB of base64 text) on a fresh PTY per
// round, once read by a bare loop of 64 KiB reads, once through the app's
// path: the session's reader and forwarder, the mode scanner, the chat
// sink, the app's main queue and the headless backend, up to the bytes the
// page's channel receives. Median of the rounds, paths alternating.
//
// Flood: the whole app in this process (headless backend) with one chat
// session running `base64 /dev/urandom` while the page takes one message
// every 25 ms (at most 256 KiB each, about 10 MB/s); the process's peak
// resident size against a fixed bound.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/pty_output.h"
#include "chat/pty_session.h"
#include "chat/pty_start.h"
#include "platform/app.h"
#include "platform/headless/headless_app.h"
#include "platform/posix/pty.h"

namespace {

namespace ui = kiv::platform::ui;
namespace posix = kiv::platform::posix;
using Clock = std::chrono::steady_clock;
using kiv::platform::headless::HeadlessApp;

constexpr std::size_t mib = 1 << 20;
// The flood may grow the process by at most this much over its size
// before the flood: the backlog's cap, a read and a batch in flight, and
// the allocator's slack.
constexpr std::size_t flood_growth_bound = 32 * mib;

kiv::core::CommandSpec shell_command(const std::string& script) {
    kiv::core::CommandSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    spec.cwd = "/";
    spec.env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    return spec;
}

std::string writer_script(std::size_t bytes) {
    return "base64 -w 76 /dev/zero | head -c " + std::to_string(bytes);
}

std::size_t rss_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
        }
    }
    return 0;
}

struct Round {
    std::size_t bytes = 0;
    double seconds = 0;
};

// The reference: nothing but reads of the master into one buffer.
Round bare_round(std::size_t bytes) {
    auto pty = posix::open_pty({24, 80});
    if (!pty) {
        std::fprintf(stderr, "no PTY: %s\n", pty.error().c_str());
        std::exit(1);
    }
    posix::SpawnOptions options;
    const kiv::core::CommandSpec spec = shell_command(writer_script(bytes));
    options.program = spec.program;
    options.args = spec.args;
    options.cwd = spec.cwd;
    options.env = spec.env;
    const auto start = Clock::now();
    auto child = posix::spawn_on_pty(options, *pty);
    if (!child) {
        std::fprintf(stderr, "no child: %s\n", child.error().c_str());
        std::exit(1);
    }
    pty->slave.reset();
    std::vector<std::uint8_t> buffer(kiv::chat::pty_read_size);
    Round r;
    while (true) {
        auto n = posix::read_pty(pty->master.fd(), buffer);
        if (!n || *n == 0) {
            break;
        }
        r.bytes += *n;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    (void)(*child)->wait();
    return r;
}

// The app with one window whose page counts what its channel receives.
class PageApp {
public:
    PageApp() {
        ui::AppBuilder builder;
        builder.identity(ui::AppIdentity{"com.kiv.bench", "kiv", "0.5.0"});
        builder.setup([](ui::App& app) -> kiv::base::Status {
            ui::WindowOptions chat;
            chat.label = "chat-1";
            auto made = app.create_window(chat);
            if (!made) {
                return std::move(made).take_error();
            }
            return {};
        });
        HeadlessApp::Options options;
        options.backend.keep_deliveries = false;
        auto started = HeadlessApp::start(
            std::move(builder),
            [](ui::App&, ui::RunEvent& event) {
                if (event.kind() == ui::RunEvent::Kind::exit_requested && !event.exit_code()) {
                    event.prevent_exit();
                }
            },
            options);
        if (!started) {
            std::fprintf(stderr, "the app did not start: %s\n", started.error().c_str());
            std::exit(1);
        }
        run_ = std::move(*started);
        run_->backend().set_page_sink([this](const std::string&, const ui::PageMessage& m) {
            const auto* bytes = std::get_if<ui::Bytes>(&m.body);
            std::lock_guard lock(mutex_);
            if (bytes != nullptr && m.kind == ui::PageMessage::Kind::channel && m.id == channel_) {
                received_ += bytes->size();
                changed_.notify_all();
            }
        });
        const auto window = run_->backend().window("chat-1");
        window_ = window->id;
        page_ = window->page;
    }

    HeadlessApp& run() { return *run_; }

    std::shared_ptr<kiv::chat::PtySession> start(const std::string& script) {
        // A channel of its own: late output of an earlier session does not
        // count.
        std::uint64_t channel = 0;
        {
            std::lock_guard lock(mutex_);
            received_ = 0;
            channel = ++channel_;
        }
        kiv::chat::SessionStart start;
        start.command = shell_command(script);
        start.sink = kiv::chat::pty_output_sink(
            ui::Channel(run_->app().weak_from_this(), window_, page_, channel));
        start.on_exit = [](kiv::chat::PtyExit) {
        };
        auto session = kiv::chat::start_pty_session(std::move(start));
        if (!session) {
            std::fprintf(stderr, "no session: %s\n", session.error().c_str());
            std::exit(1);
        }
        return *session;
    }

    void wait_for(std::size_t bytes) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return received_ >= bytes; });
    }

private:
    std::unique_ptr<HeadlessApp> run_;
    ui::WindowId window_ = 0;
    std::uint64_t page_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t received_ = 0;
    std::uint64_t channel_ = 0;
};

Round app_round(PageApp& app, std::size_t bytes, std::size_t expected) {
    const auto start = Clock::now();
    auto session = app.start(writer_script(bytes));
    app.wait_for(expected);
    Round r;
    r.bytes = expected;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    (void)session->wait_for_exit(std::chrono::seconds(10));
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Floods the page of a fresh app (before anything else ran in the process,
// so freed memory of other work cannot hide growth); true when the peak
// stayed within the bound.
bool flood(PageApp& app, int flood_seconds) {
    // The flood: a page that takes one message per 25 ms.
    if (!app.run().backend().hold_page("chat-1", true)) {
        std::fprintf(stderr, "the page could not be held\n");
        return false;
    }
    const std::size_t before = rss_bytes();
    std::size_t peak = before;
    auto session = app.start("exec base64 /dev/urandom");
    const auto end = Clock::now() + std::chrono::seconds(flood_seconds);
    auto next_take = Clock::now();
    std::size_t max_backlog = 0;
    while (Clock::now() < end) {
        if (Clock::now() >= next_take) {
            (void)app.run().backend().take_from_page("chat-1", 1);
            next_take += std::chrono::milliseconds(25);
        }
        peak = std::max(peak, rss_bytes());
        max_backlog = std::max(max_backlog, session->output_state->backlog->pending());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kiv::chat::close_and_stop_session(session);
    (void)app.run().backend().hold_page("chat-1", false);
    const std::size_t growth = peak > before ? peak - before : 0;
    std::printf("Flood: %d s of base64 /dev/urandom, the page taking 1 message per 25 ms\n",
                flood_seconds);
    std::printf("  RSS before %.1f MiB, peak %.1f MiB, growth %.1f MiB (bound %.0f MiB): %s\n",
                static_cast<double>(before) / mib, static_cast<double>(peak) / mib,
                static_cast<double>(growth) / mib, static_cast<double>(flood_growth_bound) / mib,
                growth <= flood_growth_bound ? "within" : "OVER");
    std::printf("  largest backlog %.2f MiB (cap %.0f MiB)\n",
                static_cast<double>(max_backlog) / mib,
                static_cast<double>(kiv::chat::output_backlog_cap) / mib);
    return growth <= flood_growth_bound;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    std::size_t size = 128 * mib;
    int flood_seconds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (flag == "--rounds") {
            rounds = static_cast<int>(std::max(1L, value));
        } else if (flag == "--mib") {
            size = static_cast<std::size_t>(std::max(1L, value)) * mib;
        } else if (flag == "--flood-seconds") {
            flood_seconds = static_cast<int>(std::max(0L, value));
        }
    }
    ::signal(SIGPIPE, SIG_IGN);

    PageApp app;
    const bool flood_ok = flood_seconds == 0 || flood(app, flood_seconds);

    std::vector<double> bare_rates;
    std::vector<double> app_rates;
    std::printf("PTY output, %zu MiB per round, median of %d rounds\n", size / mib, rounds);
    std::size_t expected = 0;
    for (int round = 0; round < rounds; ++round) {
        // The bare reader's count is what the page must receive: the
        // terminal turns each newline into two bytes, the same for both.
        Round bare;
        Round path;
        if (expected == 0 || round % 2 == 0) {
            bare = bare_round(size);
            expected = bare.bytes;
            path = app_round(app, size, expected);
        } else {
            path = app_round(app, size, expected);
            bare = bare_round(size);
        }
        bare_rates.push_back(static_cast<double>(bare.bytes) / mib / bare.seconds);
        app_rates.push_back(static_cast<double>(path.bytes) / mib / path.seconds);
        std::printf("  round %d: bare %.1f MiB/s, app path %.1f MiB/s\n", round + 1,
                    bare_rates.back(), app_rates.back());
        std::fflush(stdout);
    }
    const double bare = median(bare_rates);
    const double path = median(app_rates);
    std::printf("  %-28s %10s\n", "path", "MiB/s");
    std::printf("  %-28s %10.1f\n", "bare PTY reader", bare);
    std::printf("  %-28s %10.1f\n", "app path (PTY -> channel)", path);
    std::printf("  %-28s %10.2f   (target >= 0.90)\n", "ratio", path / bare);

    return flood_ok ? 0 : 1;
}
