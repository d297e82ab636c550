// What a person sees after a click, timed from outside the program: clicks
// through the X server's test extension, as a mouse does, and grabs a region
// of the screen (MIT-SHM) each time the Damage extension says something was
// drawn, and at least every few milliseconds besides, keeping each distinct
// picture of the region with the time it was first seen. Afterwards it says
// when a rectangle of the region first showed what it shows at rest.
//   larkwhistle_paint_watch TITLE
// (the largest window on the screen when none has that title).
// Commands come on standard input, one a line, each answered with one line:
//   origin              "origin X Y": the window's top-left corner on the screen
//   move X Y            "moved": the pointer to that point of the screen
//   region X Y W H      "region": the part of the screen watched
//   click X Y           "clicked": the region grabbed as it is, a click at
//                       X,Y (press and release), and from then on grabs
//   settle [REST]       "rested PICTURES MS": once the region has stayed the
//                       same for REST ms (300 by default; the watch ends 10 s
//                       after the click at the latest), the grabs end; MS is
//                       when its last change was seen
//   first X Y W H       "first MS AFTER_MS": the grab since the click in which
//                       that rectangle (of the screen, inside the region)
//                       first showed what it shows at rest, MS when that grab
//                       ended and AFTER_MS when the grab before it began (the
//                       paint came between the two); "first unchanged" when
//                       the rectangle showed it before the click already
//   pictures            "pictures MS:SHARE ...": each picture since the click,
//                       when it was first seen and the share of the region's
//                       pixels it changed, in thousandths
//   stats               "stats GRABS GRAB_US GAP_US DAMAGE": the grabs since
//                       the last stats, the middle duration of one and the
//                       middle time from one grab's start to the next's, and
//                       whether the server reported damage
//   quit
// Times are milliseconds from just before the button went down.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <unistd.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Without a damage report, the region is grabbed this often anyway.
constexpr int kPollMs = 2;
constexpr int kLongestWatchMs = 10000;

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

// The largest window shown on the screen: the program's window, when its
// title has changed since it was named.
Window largest_window(Display* display) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    Window found = 0;
    long area = 0;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable || a.c_class != InputOutput)
            continue;
        if (long(a.width) * a.height > area) {
            area = long(a.width) * a.height;
            found = children[i];
        }
    }
    if (children) XFree(children);
    return found;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double middle(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// One distinct picture of the region, with when it was first seen: the
// grab that showed it ended at `seen`, the grab before it (still showing
// the picture before) began at `before`.
struct Picture {
    std::vector<uint32_t> pixels;
    Clock::time_point before;
    Clock::time_point seen;
};

class Watcher {
public:
    Watcher(Display* display, Window window) : display_(display), window_(window), root_(DefaultRootWindow(display)) {
        int error = 0;
        if (XDamageQueryExtension(display_, &damage_event_, &error))
            damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
        XSync(display_, False);
    }
    ~Watcher() { drop_image(); }

    std::string origin() {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, window_, root_, 0, 0, &x, &y, &child);
        return "origin " + std::to_string(x) + " " + std::to_string(y);
    }

    std::string move(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XSync(display_, False);
        return "moved";
    }

    std::string region(Rect r) {
        drop_image();
        region_ = r;
        image_ = XShmCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)),
                                 unsigned(DefaultDepth(display_, DefaultScreen(display_))), ZPixmap, nullptr, &shm_,
                                 unsigned(r.width), unsigned(r.height));
        if (image_ == nullptr || image_->bits_per_pixel != 32) return "error the screen is not 32 bits a pixel";
        shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * size_t(r.height), IPC_CREAT | 0600);
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        XShmAttach(display_, &shm_);
        XSync(display_, False);
        // Gone once both sides let go of it, whatever ends this program.
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        return "region";
    }

    std::string click(int x, int y) {
        if (image_ == nullptr) return "error no region";
        pictures_.clear();
        settle_damage();
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XSync(display_, False);
        const Clock::time_point before_grab = Clock::now();
        grab();
        pictures_.push_back({current_, before_grab, Clock::now()});
        clicked_ = Clock::now();
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XFlush(display_);
        last_change_ = clicked_;
        last_grab_start_ = clicked_;
        watching_ = true;
        rest_ms_.reset();
        return "clicked";
    }

    // The watch ends once the region rests for `rest_ms`.
    void settle(int rest_ms) { rest_ms_ = rest_ms; }

    bool watching() const { return watching_; }

    // How long the main loop may wait before the next grab is due.
    int wait_ms() const {
        if (!watching_) return -1;
        const double left = kPollMs - ms_between(last_grab_start_, Clock::now());
        return std::max(0, int(left + 0.999));
    }

    // One turn of the watch: a grab when something was drawn or the poll is
    // due. The answer to `settle` once the region has rested.
    std::optional<std::string> step() {
        if (!watching_) {
            drain();
            return std::nullopt;
        }
        const bool damaged = drain();
        if (damaged || ms_between(last_grab_start_, Clock::now()) >= kPollMs) {
            const Clock::time_point start = Clock::now();
            grab();
            const Clock::time_point end = Clock::now();
            if (current_ != pictures_.back().pixels) {
                pictures_.push_back({current_, last_grab_start_, end});
                last_change_ = end;
            }
            last_grab_start_ = start;
        }
        const Clock::time_point now = Clock::now();
        const bool too_long = ms_between(clicked_, now) >= kLongestWatchMs;
        if (!(rest_ms_ && (ms_between(last_change_, now) >= *rest_ms_ || too_long))) return std::nullopt;
        watching_ = false;
        return "rested " + std::to_string(pictures_.size()) + " " + fixed(ms_between(clicked_, last_change_));
    }

    std::string first(Rect r) {
        if (pictures_.empty()) return "error no click watched";
        const int x0 = r.x - region_.x, y0 = r.y - region_.y;
        if (x0 < 0 || y0 < 0 || x0 + r.width > region_.width || y0 + r.height > region_.height || r.width <= 0 ||
            r.height <= 0)
            return "error the rectangle is not inside the region";
        const Picture& last = pictures_.back();
        auto same = [&](const Picture& p) {
            for (int row = y0; row < y0 + r.height; ++row) {
                const size_t at = size_t(row) * size_t(region_.width) + size_t(x0);
                if (std::memcmp(&p.pixels[at], &last.pixels[at], size_t(r.width) * sizeof(uint32_t)) != 0)
                    return false;
            }
            return true;
        };
        if (same(pictures_.front())) return "first unchanged";
        for (size_t i = 1; i < pictures_.size(); ++i)
            if (same(pictures_[i]))
                return "first " + fixed(ms_between(clicked_, pictures_[i].seen)) + " " +
                       fixed(ms_between(clicked_, pictures_[i].before));
        return "error no picture matched";
    }

    std::string pictures() {
        std::string out = "pictures";
        for (size_t i = 1; i < pictures_.size(); ++i) {
            size_t changed = 0;
            const auto& a = pictures_[i - 1].pixels;
            const auto& b = pictures_[i].pixels;
            for (size_t p = 0; p < a.size(); ++p) changed += a[p] != b[p];
            out += " " + fixed(ms_between(clicked_, pictures_[i].seen)) + ":" +
                   std::to_string(a.empty() ? 0 : changed * 1000 / a.size());
        }
        return out;
    }

    std::string stats() {
        std::string out = "stats " + std::to_string(grab_ms_.size()) + " " + fixed(middle(grab_ms_) * 1000) + " " +
                          fixed(middle(gap_ms_) * 1000) + " " + (damage_seen_ ? "yes" : "no");
        grab_ms_.clear();
        gap_ms_.clear();
        return out;
    }

private:
    static std::string fixed(double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", v);
        return text;
    }

    void drop_image() {
        if (image_ == nullptr) return;
        XShmDetach(display_, &shm_);
        XDestroyImage(image_);
        shmdt(shm_.shmaddr);
        image_ = nullptr;
    }

    void grab() {
        const Clock::time_point start = Clock::now();
        if (last_grab_ != Clock::time_point{}) gap_ms_.push_back(ms_between(last_grab_, start));
        last_grab_ = start;
        XShmGetImage(display_, root_, image_, region_.x, region_.y, AllPlanes);
        grab_ms_.push_back(ms_between(start, Clock::now()));
        // Rows may be padded: copied row by row into a packed picture.
        current_.resize(size_t(region_.width) * size_t(region_.height));
        for (int row = 0; row < region_.height; ++row)
            std::memcpy(&current_[size_t(row) * size_t(region_.width)],
                        image_->data + size_t(row) * size_t(image_->bytes_per_line),
                        size_t(region_.width) * sizeof(uint32_t));
    }

    // Takes every damage report waiting and clears the damage recorded.
    bool drain() {
        bool damaged = false;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (damage_ != 0 && event.type == damage_event_ + XDamageNotify) damaged = true;
        }
        if (damaged) {
            damage_seen_ = true;
            XDamageSubtract(display_, damage_, None, None);
            XFlush(display_);
        }
        return damaged;
    }

    void settle_damage() {
        XSync(display_, False);
        drain();
    }

    Display* display_;
    Window window_;
    Window root_;
    int damage_event_ = 0;
    Damage damage_ = 0;
    bool damage_seen_ = false;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
    Rect region_;
    std::vector<uint32_t> current_;
    std::vector<Picture> pictures_;
    Clock::time_point clicked_;
    Clock::time_point last_grab_{};
    std::vector<double> grab_ms_, gap_ms_;
    bool watching_ = false;
    std::optional<int> rest_ms_;
    Clock::time_point last_change_, last_grab_start_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s TITLE\n", argv[0]);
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
    if (!XShmQueryExtension(display)) {
        std::fprintf(stderr, "the X server has no MIT-SHM extension\n");
        return 1;
    }
    Window target = find_window(display, DefaultRootWindow(display), argv[1]);
    if (target == 0) target = largest_window(display);
    if (target == 0) {
        std::fprintf(stderr, "no window titled %s\n", argv[1]);
        return 1;
    }
    // No window manager runs on the test display: the window is raised
    // and given the focus here.
    XRaiseWindow(display, target);
    XSetInputFocus(display, target, RevertToParent, CurrentTime);
    XSync(display, False);
    Watcher watcher(display, target);
    // Commands are read as they come, also while a watch runs.
    std::string pending;
    bool ended = false;
    auto answer = [](const std::string& text) {
        std::fputs((text + "\n").c_str(), stdout);
        std::fflush(stdout);
    };
    while (!ended) {
        pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
        poll(fds, 2, watcher.wait_ms());
        if (fds[0].revents != 0) {
            char chunk[4096];
            const ssize_t n = read(0, chunk, sizeof chunk);
            if (n <= 0) break;
            pending.append(chunk, size_t(n));
        }
        for (size_t end = pending.find('\n'); end != std::string::npos && !ended; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::istringstream in(line);
            std::string command;
            in >> command;
            Rect r;
            if (watcher.watching() && command != "settle") {
                answer("error a watch is under way");
            } else if (command == "origin") {
                answer(watcher.origin());
            } else if (command == "move" && (in >> r.x >> r.y)) {
                answer(watcher.move(r.x, r.y));
            } else if (command == "region" && (in >> r.x >> r.y >> r.width >> r.height) && r.width > 0 &&
                       r.height > 0) {
                answer(watcher.region(r));
            } else if (command == "click" && (in >> r.x >> r.y)) {
                answer(watcher.click(r.x, r.y));
            } else if (command == "settle" && watcher.watching()) {
                int rest = 300;
                in >> rest;
                watcher.settle(std::max(rest, 20));
            } else if (command == "first" && (in >> r.x >> r.y >> r.width >> r.height)) {
                answer(watcher.first(r));
            } else if (command == "pictures") {
                answer(watcher.pictures());
            } else if (command == "stats") {
                answer(watcher.stats());
            } else if (command == "quit") {
                ended = true;
            } else {
                answer("error unknown command: " + line);
            }
        }
        if (auto rested = watcher.step()) answer(*rested);
    }
    XCloseDisplay(display);
    return 0;
}
