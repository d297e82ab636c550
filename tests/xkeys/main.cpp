// Presses keys the way a keyboard does: through the X server's test
// extension, into the top-level window with the given title, so that the
// events pass the window's own key handling before the page sees them
// (WebDriver's key actions start inside the page and skip it).
//   larkwhistle_xkeys TITLE KEY...
// A KEY is an X key name ("j", "Escape", "F7", "Page_Down"), optionally
// after modifiers joined by '+': "ctrl+k", "shift+Tab", "alt+q".
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::optional<std::string> window_title(Display* display, Window window) {
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
        std::string title(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
        std::string title(name);
        XFree(name);
        return title;
    }
    return std::nullopt;
}

Window find_window(Display* display, Window under, std::string_view title) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, under, &attributes) && attributes.map_state == IsViewable) {
        auto name = window_title(display, under);
        if (name && *name == title) return under;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) found = find_window(display, children[i], title);
    if (children) XFree(children);
    return found;
}

KeyCode keycode(Display* display, std::string_view name) {
    static const std::pair<std::string_view, std::string_view> kModifiers[] = {
        {"ctrl", "Control_L"}, {"shift", "Shift_L"}, {"alt", "Alt_L"}, {"super", "Super_L"}};
    for (const auto& [alias, key] : kModifiers)
        if (name == alias) name = key;
    KeySym sym = XStringToKeysym(std::string(name).c_str());
    return sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TITLE KEY...\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        std::fprintf(stderr, "the X server has no XTEST extension\n");
        return 1;
    }
    Window target = find_window(display, DefaultRootWindow(display), argv[1]);
    if (target == 0) {
        std::fprintf(stderr, "no window titled %s\n", argv[1]);
        return 1;
    }
    // No window manager runs on the test display: give the window the
    // keyboard focus and put the pointer over it ourselves.
    XRaiseWindow(display, target);
    XSetInputFocus(display, target, RevertToParent, CurrentTime);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, target, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    XTestFakeMotionEvent(display, -1, x + 5, y + 5, CurrentTime);
    XSync(display, False);
    pause_ms(50);

    for (int i = 2; i < argc; ++i) {
        std::vector<KeyCode> codes;
        std::string spec = argv[i];
        size_t start = 0;
        while (true) {
            // A lone "+" names the plus key itself.
            size_t plus = spec.find('+', start + 1);
            std::string part = spec.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
            KeyCode code = keycode(display, part);
            if (code == 0) {
                std::fprintf(stderr, "unknown key %s\n", part.c_str());
                return 1;
            }
            codes.push_back(code);
            if (plus == std::string::npos) break;
            start = plus + 1;
        }
        for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
        XSync(display, False);
        pause_ms(30);
    }
    XCloseDisplay(display);
    return 0;
}
