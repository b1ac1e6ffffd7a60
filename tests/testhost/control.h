#pragma once

// The test host's control channel: one request per line on standard input,
// one answer line per request on standard output, in order. Requests act
// as the user, the system or a page would; see README.md beside this file
// for the protocol.

#include <memory>
#include <string>

#include "context/assets.h"
#include "output.h"
#include "platform/app.h"
#include "platform/headless/headless_backend.h"
#include "shell/services.h"

namespace kiv::testhost {

class Control {
public:
    Control(Output& out, platform::headless::HeadlessBackend& backend,
            std::shared_ptr<platform::ui::App> app, std::shared_ptr<const shell::Services> services,
            const context::AssetTable& assets);

    // Waits for the setup step, says "ready", then answers requests until
    // standard input ends, which quits the app.
    void run();

    // One request line; returns the answer line ("ok <json>" or
    // "err <json text>").
    std::string handle(const std::string& line);

private:
    Output& out_;
    platform::headless::HeadlessBackend& backend_;
    std::shared_ptr<platform::ui::App> app_;
    // The app's parts, filled by the setup step before "ready".
    std::shared_ptr<const shell::Services> services_;
    const context::AssetTable& assets_;
};

} // namespace kiv::testhost
