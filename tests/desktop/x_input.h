#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kiv::test {

// Acts as the user on the X server: pointer clicks and key presses through
// the XTEST extension, and the window manager's close request. Its own
// connection, for the test's driving thread only.
class XInput {
public:
    // Null when the display cannot be opened or has no XTEST.
    static std::unique_ptr<XInput> open();
    ~XInput();
    XInput(const XInput&) = delete;
    XInput& operator=(const XInput&) = delete;

    // Screen coordinates in pixels; button 1 is the left button, 3 the right.
    void click(int x, int y, unsigned button);
    // Presses the keys in order and releases them in reverse ("Control_L",
    // "Shift_L", "n").
    void keys(const std::vector<std::string>& keysyms);
    // What a window manager sends for the close button (WM_DELETE_WINDOW).
    void request_close(unsigned long window);

private:
    explicit XInput(void* display) : display_(display) {}
    void* display_;
};

} // namespace kiv::test
