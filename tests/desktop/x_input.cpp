/*
 * Sends pointer and keyboard input to an X server through XTest, and asks windows to close with a
 * client message. An object exists only if the display opened and has XTest, so the other methods
 * use the connection without checking it, and the destructor closes it. The input methods sync
 * after each event, so the server has processed one before the next is sent.
 */
#include "x_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kiv::test {

namespace {

Display* dpy(void* display) {
    return static_cast<Display*>(display);
}

} // namespace

std::unique_ptr<XInput> XInput::open() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return nullptr;
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // No object owns the display yet, so it has to be closed by hand here.
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::unique_ptr<XInput>(new XInput(display));
}

XInput::~XInput() {
    XCloseDisplay(dpy(display_));
}

void XInput::click(int x, int y, unsigned button) {
    Display* d = dpy(display_);
    // Screen -1 means the screen the pointer is already on.
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XSync(d, False);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XSync(d, False);
}

void XInput::keys(const std::vector<std::string>& keysyms) {
    Display* d = dpy(display_);
    std::vector<KeyCode> codes;
    for (const std::string& name : keysyms) {
        codes.push_back(XKeysymToKeycode(d, XStringToKeysym(name.c_str())));
    }
    for (KeyCode code : codes) {
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XSync(d, False);
    }
    // Releases in reverse: Control_L then q goes down in that order, and q comes up first, while
    // Control_L is still held.
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
        XTestFakeKeyEvent(d, *it, False, CurrentTime);
        XSync(d, False);
    }
}

void XInput::request_close(unsigned long window) {
    Display* d = dpy(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // Format 32 makes the data an array of longs, as the `l` member below is filled.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
    XSync(d, False);
}

} // namespace kiv::test
