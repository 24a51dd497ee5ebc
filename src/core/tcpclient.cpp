// The TCP link under every quote and trading client.
//
// One `TCPClient` keeps one connection to one server and calls back into its
// owner.  Two threads of its own do the work:
//
// - the link thread dials, reads, cuts frames, sends keep-alives, notices a
//   dead link and dials again after a back-off.  It never takes the GIL, so
//   all of this goes on while Python code holds the interpreter for a long
//   time.
// - the dispatching thread takes the GIL once for every batch of events that
//   the link thread queued and calls the owner's callbacks one at a time, in
//   arrival order.  Every callback runs on this one thread.
//
// A frame that arrives while nothing waits for delivery would otherwise wake
// two threads in turn (the link thread, then the dispatching one) before its
// callback runs.  So an idle dispatching thread watches the socket too and,
// when it wakes first, reads and cuts the frames itself, without the GIL,
// then takes the GIL and delivers them: one wake-up from socket to callback.
// The link thread watches the socket all the while: it leaves a frame that
// woke both threads to a watching dispatching thread, and reads whatever
// comes while that thread delivers or waits for the GIL.  Both read under
// one lock, in turn, into one buffer and one queue, so arrival order holds.
// The link thread alone dials, sends keep-alives and drops the link; the
// dispatching thread reads only while it waits for work, never while it
// holds or waits for the GIL.
//
// Frames are cut by length, never by scanning for the end byte: a 50-byte
// header, a body of N bytes where N is header bytes 48-49 (most significant
// first), then one end byte.  A frame whose end byte is not the channel's has
// lost the stream's framing: the link is dropped and dialled again, nothing
// after it is parsed.
//
// Construction: TCPClient(host, port, alive, heads, *, on_connected,
// on_disonnected, on_alive, on_message, on_error, end, alive_interval,
// retry_interval, retry_max, dead_timeout, idle_timeout, connect_timeout)
//
// - host, port: the server; plain attributes, read by connect().  A host that
//   is None or empty, or a port that is not 1 to 65535 (an int, or a text of
//   digits as login replies may carry), is never dialled: connect() then
//   reports to on_error instead.
// - alive: the keep-alive frame (bytes, or None for none), sent every
//   `alive_interval` seconds while connected.  A frame from the server whose
//   head is the keep-alive's head (and not an accepted head) is the server's
//   keep-alive: it calls on_alive.
// - heads: the accepted head bytes (an iterable of one-byte bytes or ints).
//   Only frames with such a head reach on_message; others are skipped.
// - end: the channel's end byte (one-byte bytes or an int).  When None it is
//   the keep-alive frame's last byte, or 0x0A without a keep-alive frame.
// - callbacks (plain attributes, read at each call, None for none):
//   on_connected(text) after every connection, on_disonnected(text) for every
//   lost link and every failed attempt while the link is down, on_alive(text),
//   on_message(frame) with one whole frame as bytes, on_error(text).
//   An exception that a callback lets through goes to sys.unraisablehook.
// - timing, in seconds, also assignable attributes: alive_interval (10; 0 for
//   no keep-alives), retry_interval (1; first wait before dialling again,
//   doubled after each failed attempt, or link cut sooner than retry_max
//   after it stood, up to retry_max, 16), dead_timeout (30:
//   sent bytes left unacknowledged, or a send making no progress, that long
//   drop the link; 0 for the system's defaults), idle_timeout (0 for off:
//   nothing received that long drops the link), connect_timeout (10).
//
// `_dispatching_here` is true on the client's own dispatching thread only:
// there nothing may wait for a frame of this link, which that very thread
// would deliver.
//
// `connected` is true once on_connected of the current link has returned
// (the owner's channel login comes first) and until the link is lost.
// `socket.sendall(frame)` sends one whole frame or raises; frames from
// several threads never interleave.  connect() returns at once: it drops a
// live link and dials the current host and port on the link thread.  close()
// is final and idempotent, even when it runs while connect() is still
// reading the target; it returns only when no callback can follow, and may
// be called from inside any client's callback (there it does not wait for
// dispatching threads, which may be waiting for it).  On the main thread
// its wait for a callback still running gives way to signals, as
// threading.Thread.join() does: what a signal's handler raises (Ctrl-C's
// KeyboardInterrupt) leaves close() within SIGNAL_CHECK, the client closed
// and no callback of it to start again.  Links still open when the
// interpreter exits are closed before it finalizes, within the exit's bound
// for the application (common/boundary.hpp): a dispatching thread still in
// a callback past it is left there.
//
// The dispatching thread holds its client only while it delivers: a client
// that the application drops without close() is collected, closes its link
// and warns with ResourceWarning, as an unclosed socket does.  A forked child
// has no link threads: every inherited client is closed there as it stands,
// and its close() and exit never touch the parent's connection.
#include "common/py.hpp"
#include "common/wireframe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kc::wire::HEADER_LENGTH;
constexpr size_t MAX_FRAME = HEADER_LENGTH + kc::wire::MAX_BODY + kc::wire::END_LENGTH;
constexpr size_t READ_BUFFER = 256 * 1024;            // holds the largest frame and more
static_assert(READ_BUFFER >= 2 * MAX_FRAME);
// Reading pauses while the dispatching thread has this much undelivered:
// bytes of accepted frames, or events of any kind (a flood of keep-alive
// frames queues events that carry no bytes of the frame).
constexpr size_t BACKLOG_LIMIT = 64u << 20;
constexpr size_t EVENT_LIMIT = 1u << 16;
// Most that the dispatching thread reads at once: enough for the frames that
// came while it was idle; a flood is the link thread's to read, so that the
// dispatching thread gets back to delivering.
constexpr size_t DISPATCH_READ = 16 * 1024;
// Times in a row that the link thread leaves readable bytes to a watching
// dispatching thread before it reads them itself.
constexpr int DEFER_MOST = 200;
// Longest time that the link computes with, in seconds (about 31 years):
// a longer setting means "never" and must not overflow the clock.
constexpr double LONGEST = 1e9;
// How often close() on the main thread looks for a signal while it waits
// for a callback to end.
constexpr std::chrono::milliseconds SIGNAL_CHECK{50};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

enum class Kind : unsigned char { Connected, Disconnected, Alive, Message, Error };

struct Event {
    Kind kind;
    unsigned long long gen;  // link number (Connected)
    size_t off, len;         // the frame in the batch's arena (Message)
    std::string text;        // the argument of every other callback
};

struct Batch {
    std::vector<Event> events;
    std::string arena;
    void clear() {
        events.clear();
        arena.clear();
        if (arena.capacity() > (8u << 20)) std::string().swap(arena);  // after a burst
        if (events.capacity() > (1u << 16)) std::vector<Event>().swap(events);
    }
};

// Attribute names of the callbacks, by event kind; made at module load.
PyObject* callback_names[5];

// Every core whose threads were started, until it is freed.  The threads
// own their core, so an entry expires only once both threads have ended
// and no Python object holds the core.
struct Core;
std::mutex registry_mu;
std::vector<std::weak_ptr<Core>> registry;

// True on every client's dispatching thread.  close() called there never
// waits for a dispatching thread: that thread may be in a callback that
// waits for this one (two clients that close each other when their links
// drop together).
thread_local bool on_dispatching_thread = false;

struct Core : std::enable_shared_from_this<Core> {
    // Channel, fixed at construction.
    std::string alive_frame;
    int alive_head = -1;
    unsigned char end_byte = 0x0A;
    std::array<bool, 256> accepted{};

    // Timing, read by the link thread at each use.
    std::atomic<double> alive_interval{10.0}, retry_interval{1.0}, retry_max{16.0},
        dead_timeout{30.0}, idle_timeout{0.0}, connect_timeout{10.0};

    // Target and requests.  Written by connect() and close(), read by the link
    // thread; ctl_mu is never held while waiting for the GIL.
    std::mutex ctl_mu;
    std::string host;
    int port = 0;
    bool target_valid = false;
    std::atomic<unsigned long long> request{0};  // connect() calls so far
    std::atomic<bool> stopping{false};
    int wake_rd = -1, wake_wr = -1;  // wakes the link thread's poll

    // The live socket: set and cleared by the link thread under send_mu.
    std::mutex send_mu;
    int fd = -1;

    // Reading the live link, by either thread, one at a time under rx_mu
    // (never held while waiting for the GIL; q_mu may be taken under it).
    // The link thread publishes the socket here once the link's on_connected
    // is queued and withdraws it before it closes the socket.
    std::mutex rx_mu;
    int rx_fd = -1;                          // -1 while no link stands
    unsigned long long rx_gen = 0;           // the link's number
    std::vector<unsigned char> rx_buf;       // bytes of the frame being received
    size_t rx_have = 0;
    std::string rx_end;                      // why the link must be dropped; set once per link
    std::atomic<bool> rx_ended{false};       // rx_end is set (read without rx_mu)
    // The dispatching thread watches the socket.  One frame then wakes both
    // threads: the link thread leaves that frame to the dispatching one, and
    // never waits for rx_mu while it may hold it (the dispatching thread would
    // then pay for waking it on the way to the callback).
    std::atomic<bool> d_watching{false};
    std::string host_port;                   // of the live link, for texts
    std::atomic<long long> last_rx{0};       // Clock ticks of the last bytes received
    std::atomic<unsigned long long> up_gen{0};     // number of the live link, 0 when down
    std::atomic<unsigned long long> ready_gen{0};  // link whose on_connected has returned

    // Events for the dispatching thread.
    std::mutex q_mu;
    Batch pending;
    bool q_stop = false;
    bool d_waiting = false;          // the dispatching thread sleeps in idle_wait()
    int d_wake_rd = -1, d_wake_wr = -1;  // wakes it
    int d_fd = -1;                   // its own descriptor of the live socket (dispatching thread only)
    unsigned long long d_gen = 0;    // the link that d_fd belongs to (dispatching thread only)
    std::atomic<bool> throttled{false};  // reading paused until the backlog drains
    std::atomic<std::thread::id> dispatch_id{};  // the dispatching thread, once it runs
    std::atomic<unsigned long long> d_serial{0};  // its record's serial at the package's boundary, once it runs

    // Lifetime.
    std::atomic<bool> closed{false};     // set under the GIL; no callback starts after it
    bool started = false;                // under the GIL
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool link_done = true, dispatch_done = true;

    Core() {
        int p[2];
        if (pipe(p) != 0) throw std::runtime_error(std::string("pipe: ") + strerror(errno));
        for (int f : p) {
            fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK);
            fcntl(f, F_SETFD, FD_CLOEXEC);
        }
        wake_rd = p[0];
        wake_wr = p[1];
        if (pipe(p) != 0) {
            int e = errno;
            ::close(wake_rd);
            ::close(wake_wr);
            throw std::runtime_error(std::string("pipe: ") + strerror(e));
        }
        for (int f : p) {
            fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK);
            fcntl(f, F_SETFD, FD_CLOEXEC);
        }
        d_wake_rd = p[0];
        d_wake_wr = p[1];
    }
    ~Core() {
        for (int f : {fd, wake_rd, wake_wr, d_wake_rd, d_wake_wr, d_fd})
            if (f >= 0) ::close(f);
    }

    void wake() {
        char c = 1;
        ssize_t r = ::write(wake_wr, &c, 1);
        (void)r;  // a full pipe already wakes
    }
    void drain_wake() { drain(wake_rd); }
    static void drain(int f) {
        char buf[64];
        while (::read(f, buf, sizeof buf) > 0) {
        }
    }
    void wake_dispatch() {
        char c = 1;
        ssize_t r = ::write(d_wake_wr, &c, 1);
        (void)r;
    }

    // ----------------------------------------------------------------- events

    // Queues one event; `g` holds q_mu and is released.
    void queued(std::unique_lock<std::mutex>& g) {
        bool asleep = d_waiting;
        d_waiting = false;
        g.unlock();
        if (asleep) wake_dispatch();
    }

    void push(Kind kind, std::string text, unsigned long long gen = 0) {
        std::unique_lock<std::mutex> g(q_mu);
        pending.events.push_back(Event{kind, gen, 0, 0, std::move(text)});
        queued(g);
    }

    // ------------------------------------------------------------ link thread

    // Waits up to `timeout` seconds (forever when negative) for `fd_watch`
    // to become ready for `events`, or for a wake-up.  Returns the revents of
    // fd_watch, 0 on time-out or wake-up.
    short wait_for(int fd_watch, short events, double timeout) {
        pollfd p[2] = {{wake_rd, POLLIN, 0}, {fd_watch, events, 0}};
        int n = fd_watch >= 0 ? 2 : 1;
        int ms = timeout < 0 ? -1 : (int)std::ceil(std::min(timeout, 3600.0) * 1000.0);
        int rc = ::poll(p, n, ms);
        if (rc <= 0) return 0;
        if (p[0].revents) drain_wake();
        return n == 2 ? p[1].revents : 0;
    }

    bool interrupted(unsigned long long seen) const { return stopping.load() || request.load() != seen; }

    void tune(int s) {
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        double dead = std::min(dead_timeout.load(), LONGEST);
        if (dead > 0) {
#ifdef TCP_USER_TIMEOUT
            unsigned int ms = (unsigned int)std::min(dead * 1000.0, 4.0e9);
            setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
#endif
            timeval tv{};
            tv.tv_sec = (time_t)dead;
            tv.tv_usec = (suseconds_t)((dead - (double)tv.tv_sec) * 1e6);
            setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
    }

    // Dials host:port.  Returns the connected socket, or -1 with `err` set.
    int dial(const std::string& h, int p, unsigned long long seen, std::string& err) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(h.c_str(), std::to_string(p).c_str(), &hints, &res);
        if (rc != 0) {
            err = gai_strerror(rc);
            return -1;
        }
        int s = -1;
        err = "no address";
        for (addrinfo* ai = res; ai && s < 0; ai = ai->ai_next) {
            s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
            if (s < 0) {
                err = strerror(errno);
                continue;
            }
            int e = 0;
            if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
                e = errno;
                if (e == EINPROGRESS) {
                    auto t0 = Clock::now();
                    e = ETIMEDOUT;
                    for (;;) {
                        double left = connect_timeout.load() - seconds_since(t0);
                        if (interrupted(seen)) {
                            e = ECANCELED;
                            break;
                        }
                        if (left <= 0) break;
                        short rev = wait_for(s, POLLOUT, left);
                        if (rev) {
                            socklen_t len = sizeof e;
                            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
                            break;
                        }
                    }
                }
            }
            if (e != 0) {
                err = e == ETIMEDOUT ? "timed out" : strerror(e);
                ::close(s);
                s = -1;
                if (e == ECANCELED) break;
                continue;
            }
            fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
            tune(s);
        }
        freeaddrinfo(res);
        return s;
    }

    // Sends the keep-alive frame unless a send is under way (then the link is
    // not idle anyway).  False when the link must be dropped.
    bool send_alive(std::string& why) {
        std::unique_lock<std::mutex> g(send_mu, std::try_to_lock);
        if (!g.owns_lock()) return true;
        size_t sent = 0;
        while (sent < alive_frame.size()) {
            ssize_t n = ::send(fd, alive_frame.data() + sent, alive_frame.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                why = std::string("keep-alive not sent: ") +
                      (errno == EAGAIN || errno == EWOULDBLOCK ? "timed out" : strerror(errno));
                ::shutdown(fd, SHUT_RDWR);
                return false;
            }
            sent += (size_t)n;
        }
        return true;
    }

    // Cuts whole frames from buf[0, have) and queues them.  Returns the bytes
    // used, or -1 when a frame does not end with the end byte.
    long cut(const unsigned char* buf, size_t have, std::string& why) {
        size_t at = 0;
        bool any = false;
        std::unique_lock<std::mutex> g(q_mu, std::defer_lock);
        while (have - at >= HEADER_LENGTH) {
            const unsigned char* f = buf + at;
            size_t body = kc::wire::body_len(f);
            size_t total = HEADER_LENGTH + body + kc::wire::END_LENGTH;
            if (have - at < total) break;
            if (f[total - 1] != end_byte) {
                char text[160];
                snprintf(text, sizeof text,
                         "frame with head 0x%02x and body length %zu ends with 0x%02x, not 0x%02x: "
                         "framing lost",
                         f[0], body, f[total - 1], end_byte);
                why = text;
                at = (size_t)-1;
                break;
            }
            if (accepted[f[0]]) {
                if (!g.owns_lock()) g.lock();
                pending.events.push_back(Event{Kind::Message, 0, pending.arena.size(), total, {}});
                pending.arena.append((const char*)f, total);
                any = true;
            } else if ((int)f[0] == alive_head) {
                if (!g.owns_lock()) g.lock();
                pending.events.push_back(Event{Kind::Alive, 0, 0, 0, "alive " + host_port});
                any = true;
            }
            at += total;
        }
        if (any) {
            if (pending.arena.size() > BACKLOG_LIMIT || pending.events.size() >= EVENT_LIMIT) throttled = true;
            queued(g);
        }
        return at == (size_t)-1 ? -1 : (long)at;
    }

    // Reads what the live link holds now, up to `most` bytes, and queues its
    // whole frames.  Needs rx_mu; never blocks.  Returns true when the link
    // must be dropped (rx_end says why).
    bool read_some(size_t most = READ_BUFFER) {
        if (rx_fd < 0 || !rx_end.empty()) return !rx_end.empty();
        size_t room = std::min(rx_buf.size() - rx_have, most);
        ssize_t n = ::recv(rx_fd, rx_buf.data() + rx_have, room, MSG_DONTWAIT);
        if (n == 0) {
            rx_end = "connection closed by the server";
        } else if (n < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) rx_end = strerror(errno);
        } else {
            rx_have += (size_t)n;
            last_rx = Clock::now().time_since_epoch().count();
            std::string why;
            long used = cut(rx_buf.data(), rx_have, why);
            if (used < 0) {
                push(Kind::Error, why + " from " + host_port);
                rx_end = "framing lost";
            } else if (used > 0) {
                std::memmove(rx_buf.data(), rx_buf.data() + used, rx_have - (size_t)used);
                rx_have -= (size_t)used;
            }
        }
        if (!rx_end.empty()) rx_ended = true;
        return !rx_end.empty();
    }

    double idle_seconds() const {
        return std::chrono::duration<double>(Clock::now().time_since_epoch() - Clock::duration(last_rx.load()))
            .count();
    }

    // Reads the live link until it is lost, a new target is requested or the
    // client closes.  Returns why it ended.
    std::string serve(unsigned long long seen) {
        int deferred = 0;  // looks in a row that left the bytes to the dispatching thread
        auto next_alive = Clock::now();
        bool alive_on = !alive_frame.empty();
        auto plan_alive = [&] {
            next_alive = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(std::min(alive_interval.load(), LONGEST)));
        };
        plan_alive();
        for (;;) {
            if (stopping) return "closed";
            if (request.load() != seen) return "a new server was requested";
            double timeout = -1;
            double ai = alive_interval.load();
            if (alive_on && ai > 0) timeout = std::max(0.0, std::chrono::duration<double>(next_alive - Clock::now()).count());
            double idle = idle_timeout.load();
            if (idle > 0) {
                double left = std::max(0.0, idle - idle_seconds());
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
            if (timeout < 0 || timeout > 1.0) timeout = 1.0;  // timing may be changed meanwhile
            short rev = wait_for(fd, throttled ? 0 : POLLIN, timeout);
            if (rev & (POLLIN | POLLHUP | POLLERR)) {
                // Left to the dispatching thread, which is waking for it;
                // looked at again once it has read.  A dispatching thread
                // that does not come (starved of CPU) is waited for a while
                // only: then this thread reads, as it would have anyway.
                std::unique_lock<std::mutex> g(rx_mu, std::defer_lock);
                if (deferred < DEFER_MOST && (d_watching || !g.try_lock())) {
                    ++deferred;
                    sched_yield();
                } else {
                    deferred = 0;
                    if (!g.owns_lock()) g.lock();
                    if (read_some()) return rx_end;
                }
            } else {
                deferred = 0;
            }
            if (rx_ended) {  // the dispatching thread ended the link
                std::lock_guard<std::mutex> g(rx_mu);
                return rx_end;
            }
            if (rev & POLLNVAL) return "socket closed";
            auto now = Clock::now();
            if (alive_on && alive_interval.load() > 0 && now >= next_alive) {
                std::string why;
                if (!send_alive(why)) return why;
                plan_alive();
            } else if (!(alive_on && alive_interval.load() > 0)) {
                plan_alive();
            }
            if (throttled) last_rx = now.time_since_epoch().count();  // data waits; the link is alive
            if (idle > 0 && idle_seconds() > idle) {
                char text[64];
                snprintf(text, sizeof text, "nothing received for %g seconds", idle);
                return text;
            }
        }
    }

    // Seconds to wait after `failures` consecutive failures: retry_interval,
    // doubled each time, never more than retry_max.
    double backoff(int failures) {
        double base = retry_interval.load();
        return std::min(base * std::pow(2.0, std::min(failures, 30)), std::max(base, retry_max.load()));
    }

    void link_main() {
        pthread_setname_np(pthread_self(), "kestrel-link");
        unsigned long long seen = request.load();
        bool dial_now = true;  // the first connect() asks for a dial
        double wait = 0;
        int failures = 0;
        unsigned long long gen = 0;
        for (;;) {
            if (!dial_now) {
                auto t0 = Clock::now();
                for (;;) {
                    if (stopping || request.load() != seen) break;
                    double left = wait < 0 ? -1 : wait - seconds_since(t0);
                    if (wait >= 0 && left <= 0) break;
                    wait_for(-1, 0, left < 0 ? 1.0 : std::min(left, 1.0));
                }
            }
            if (stopping) break;
            if (request.load() != seen) failures = 0;
            seen = request.load();
            dial_now = false;
            std::string h;
            int p;
            bool valid;
            {
                std::lock_guard<std::mutex> g(ctl_mu);
                h = host;
                p = port;
                valid = target_valid;
            }
            if (!valid) {  // connect() reported it; wait for the next request
                wait = -1;
                continue;
            }
            std::string where_ = h + ":" + std::to_string(p), err;
            int s = dial(h, p, seen, err);
            if (s < 0) {
                if (stopping) break;
                if (request.load() != seen) {
                    dial_now = true;
                    continue;
                }
                push(Kind::Disconnected, "connect to " + where_ + " failed: " + err);
                wait = backoff(failures++);
                continue;
            }
            auto up_since = Clock::now();
            {
                std::lock_guard<std::mutex> g(send_mu);
                fd = s;
            }
            up_gen = ++gen;
            push(Kind::Connected, "connected to " + where_, gen);
            {
                // Published after on_connected is queued: no frame of this
                // link can be queued before it.
                std::lock_guard<std::mutex> g(rx_mu);
                if (rx_buf.empty()) rx_buf.resize(READ_BUFFER);
                rx_have = 0;
                rx_end.clear();
                rx_ended = false;
                host_port = where_;
                last_rx = Clock::now().time_since_epoch().count();
                rx_gen = gen;
                rx_fd = s;
            }
            std::string why = serve(seen);
            up_gen = 0;
            {
                std::lock_guard<std::mutex> g(rx_mu);
                rx_fd = -1;
            }
            ::shutdown(s, SHUT_RDWR);  // wakes a send blocked on the link, and the dispatching thread
            {
                std::lock_guard<std::mutex> g(send_mu);
                fd = -1;
            }
            ::close(s);
            if (stopping) break;
            push(Kind::Disconnected, "disconnected from " + where_ + ": " + why);
            dial_now = request.load() != seen;
            // A link that stood for a while starts the back-off afresh; one
            // that the server keeps cutting at once backs off like a failure.
            if (seconds_since(up_since) >= retry_max.load()) failures = 0;
            wait = backoff(failures++);
        }
        std::lock_guard<std::mutex> g(done_mu);
        link_done = true;
        done_cv.notify_all();
    }

    // ------------------------------------------------------ dispatching thread

    // `owner_ref` is a weak reference to the client: the thread holds its
    // client only while it delivers, so a client that the application drops
    // without close() can be collected (and closes itself then).
    void dispatch_main(PyObject* owner_ref) {
        on_dispatching_thread = true;
        // The package's exit ends it by closing its link; parked there for
        // good, it counts as ended (dispatch_parked()).
        d_serial = kc::boundary::package_thread(&dispatch_parked, this);
        dispatch_id = std::this_thread::get_id();
        pthread_setname_np(pthread_self(), "kestrel-calls");
        Batch work;
        // The GIL is taken through kc::ensure_gil() and kc::retake(), and a
        // callback that the exiting interpreter ends parks the thread (see
        // kc::or_park()): links still open then were opened after the exit
        // step that closes them all.
        PyGILState_STATE state = kc::ensure_gil();
        PyThreadState* ts = PyEval_SaveThread();
        for (;;) {
            {
                std::unique_lock<std::mutex> g(q_mu);
                if (q_stop) break;
                if (pending.events.empty()) {
                    d_waiting = true;
                    g.unlock();
                    idle_wait();
                    continue;
                }
                std::swap(work, pending);
            }
            if (throttled.exchange(false)) wake();
            kc::retake(ts);
            kc::or_park([&] {
                if (PyObject* owner = strong(owner_ref)) {
                    for (const Event& e : work.events) {
                        if (closed) break;
                        deliver(owner, callback_names[(int)e.kind], e, work.arena);
                    }
                    Py_DECREF(owner);  // may free the client, which then closes this core
                }
            });
            ts = PyEval_SaveThread();
            work.clear();
        }
        drop_d_fd();
        kc::retake(ts);
        Py_DECREF(owner_ref);
        PyGILState_Release(state);
        std::lock_guard<std::mutex> g(done_mu);
        dispatch_done = true;
        done_cv.notify_all();
    }

    // The dispatching thread is parked for good, where the package's exit
    // held it or the finalizing interpreter ended it inside a callback
    // (common/boundary.hpp): it will never run again, and counts as ended,
    // so that a later close() does not wait for it.  Called on that thread,
    // which owns its core.
    static void dispatch_parked(void* p) {
        auto* core = static_cast<Core*>(p);
        std::lock_guard<std::mutex> g(core->done_mu);
        core->dispatch_done = true;
        core->done_cv.notify_all();
    }

    void drop_d_fd() {
        if (d_fd >= 0) ::close(d_fd);
        d_fd = -1;
    }

    // The dispatching thread's sleep while no event waits: until an event
    // is queued (queued() wakes it), or the live link has bytes, which it
    // then reads and queues itself.  Without the GIL.  It watches its own
    // duplicate of the socket, so the link thread may close the socket at
    // any time without this poll ever seeing the number reused.
    void idle_wait() {
        bool watch = false;
        {
            std::lock_guard<std::mutex> g(rx_mu);
            if (d_fd >= 0 && (rx_fd < 0 || rx_gen != d_gen)) drop_d_fd();
            if (d_fd < 0 && rx_fd >= 0 && rx_end.empty()) {
                d_fd = fcntl(rx_fd, F_DUPFD_CLOEXEC, 0);
                d_gen = rx_gen;
            }
            watch = d_fd >= 0 && rx_end.empty();
            d_watching = watch;
        }
        pollfd p[2] = {{d_wake_rd, POLLIN, 0}, {d_fd, POLLIN, 0}};
        int rc = ::poll(p, watch ? 2 : 1, -1);
        if (rc > 0 && p[0].revents) drain(d_wake_rd);
        {
            std::lock_guard<std::mutex> g(q_mu);
            d_waiting = false;  // what this thread queues now needs no wake-up
        }
        // Woken by a queued event: that goes first, the link thread reads on.
        if (!watch) return;
        d_watching = false;
        bool ended = false;
        if (rc > 0 && p[1].revents && !p[0].revents) {
            std::lock_guard<std::mutex> g(rx_mu);
            if (rx_fd >= 0 && rx_gen == d_gen) ended = read_some(DISPATCH_READ);
        }
        // The link thread, which watches the socket all along, reads on while
        // this thread delivers (or waits for the GIL); it drops the link if
        // this read ended it.
        if (ended) wake();
    }

    // A new reference to the object behind `ref`, or null when it is gone.
    static PyObject* strong(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
        PyObject* o = nullptr;
        if (PyWeakref_GetRef(ref, &o) < 0) PyErr_Clear();
        return o;
#else
        PyObject* o = PyWeakref_GetObject(ref);
        if (!o || o == Py_None) {
            PyErr_Clear();
            return nullptr;
        }
        Py_INCREF(o);
        return o;
#endif
    }

    // Calls one callback.  Needs the GIL.
    void deliver(PyObject* owner, PyObject* name, const Event& e, const std::string& arena) {
        PyObject* cb = PyObject_GetAttr(owner, name);
        if (!cb) {
            PyErr_Clear();
        } else if (cb != Py_None && !closed) {
            PyObject* arg = e.kind == Kind::Message
                                ? PyBytes_FromStringAndSize(arena.data() + e.off, (Py_ssize_t)e.len)
                                : PyUnicode_DecodeUTF8(e.text.data(), (Py_ssize_t)e.text.size(), "replace");
            // A thread that the exit left behind in that callback is held
            // when it comes back, before it touches anything.
            PyObject* r = arg ? kc::call_application_raw(cb, arg) : nullptr;
            if (!r) PyErr_WriteUnraisable(cb);
            Py_XDECREF(r);
            Py_XDECREF(arg);
        }
        Py_XDECREF(cb);
        if (e.kind == Kind::Connected && up_gen.load() == e.gen) ready_gen = e.gen;
    }

    // ----------------------------------------------------------------- control

    // Starts both threads.  Needs the GIL; `owner` is kept until the
    // dispatching thread ends.
    // Starts both threads, unless the client was closed meanwhile (a
    // close() that ran while connect() read the target stays final).
    // Needs the GIL; the dispatching thread keeps only a weak reference to
    // `owner`.
    void start(PyObject* owner) {
        if (started || closed) return;
        PyObject* owner_ref = PyWeakref_NewRef(owner, nullptr);
        if (!owner_ref) throw nb::python_error();
        // A link opened once the package's exit has begun (by an exit
        // handler that runs after it) is not closed by it: its threads
        // still hold the client as the interpreter finalizes.
        if (kc::boundary::exiting()) nb::set_leak_warnings(false);
        started = true;
        link_done = dispatch_done = false;
        auto self = shared_from_this();
        try {
            std::thread([self] { self->link_main(); }).detach();
        } catch (...) {
            link_done = dispatch_done = true;
            Py_DECREF(owner_ref);
            throw;
        }
        try {
            std::thread([self, owner_ref] { self->dispatch_main(owner_ref); }).detach();
        } catch (...) {
            dispatch_done = true;
            Py_DECREF(owner_ref);
            stopping = true;
            wake();
            throw;
        }
        std::lock_guard<std::mutex> g(registry_mu);
        registry.erase(std::remove_if(registry.begin(), registry.end(),
                                      [](const std::weak_ptr<Core>& w) { return w.expired(); }),
                       registry.end());
        registry.push_back(self);
    }

    // Asks both threads to end and returns at once.  Needs the GIL.
    void stop() {
        closed = true;
        if (!started) return;
        stopping = true;
        wake();
        {
            std::lock_guard<std::mutex> g(q_mu);
            q_stop = true;
        }
        wake_dispatch();
    }

    // Waits, without the GIL, until the threads have ended or `deadline`
    // has passed (false then); with no deadline, until they have ended.  On
    // a dispatching thread (of this client or any other) it waits for the
    // link thread only: that thread calls nothing, and `closed`, set under
    // the GIL, keeps every dispatching thread from starting another
    // callback of this client.  Needs the GIL.
    bool wait_ended(const Clock::time_point* deadline) {
        bool inside = on_dispatching_thread;
        auto ended = [&] { return link_done && (inside || dispatch_done); };
        kc::released release;
        std::unique_lock<std::mutex> g(done_mu);
        if (!deadline) {
            done_cv.wait(g, ended);
            return true;
        }
        return done_cv.wait_until(g, *deadline, ended);
    }

    // Needs the GIL.  The wait is for the link thread and for a callback
    // that may be running: on the main thread it looks for signals every
    // SIGNAL_CHECK, and raises what their handlers raise.
    void close() {
        stop();
        if (!started) return;
        if (!kc::boundary::on_main_thread()) {
            wait_ended(nullptr);
            return;
        }
        for (;;) {
            auto until = Clock::now() + SIGNAL_CHECK;
            if (wait_ended(&until)) return;
            if (PyErr_CheckSignals() != 0) throw nb::python_error();
        }
    }

    // The client object was collected without close(): the link is closed
    // without waiting (this may run on the dispatching thread itself, or in
    // the collector), and the loss is reported as an unclosed socket
    // reports it.  Needs the GIL.
    void abandon() {
        if (!started || closed) {
            closed = true;
            return;
        }
        stop();
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        std::string text;
        {
            std::lock_guard<std::mutex> g(ctl_mu);
            text = "unclosed TCPClient to " + host + ":" + std::to_string(port);
        }
        if (PyErr_WarnEx(PyExc_ResourceWarning, text.c_str(), 1) != 0) PyErr_WriteUnraisable(nullptr);
        PyErr_Restore(type, value, tb);
    }

    // In a forked child: the threads were not inherited, so the core is
    // closed as it stands, without a word to the parent's connection.  The
    // locks and conditions may have been held or waited on by threads that
    // the child does not have: they are made afresh.
    void reset_in_child() {
        new (&ctl_mu) std::mutex();
        new (&send_mu) std::mutex();
        new (&q_mu) std::mutex();
        new (&rx_mu) std::mutex();
        new (&done_mu) std::mutex();
        new (&done_cv) std::condition_variable();
        closed = true;
        stopping = true;
        q_stop = true;
        link_done = dispatch_done = true;
        up_gen = 0;
        ready_gen = 0;
        pending.events.clear();
        pending.arena.clear();
        if (fd >= 0) ::close(fd);  // the child's copy: the parent's link stays up
        fd = -1;
        rx_fd = -1;
        for (int* f : {&wake_rd, &wake_wr, &d_wake_rd, &d_wake_wr, &d_fd}) {
            if (*f >= 0) ::close(*f);
            *f = -1;
        }
    }

    bool connected() const {
        unsigned long long g = up_gen.load();
        return !closed && g != 0 && ready_gen.load() == g;
    }

    // Sends all of `data` on the live link.  Called without the GIL.
    // Returns 0, -1 when there is no link, or an errno value.
    int send_frame(const char* data, size_t size) {
        std::lock_guard<std::mutex> g(send_mu);
        if (fd < 0 || closed) return -1;
        size_t sent = 0;
        int err = 0;
        while (sent < size) {
            ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = n < 0 ? errno : EPIPE;
                break;
            }
            sent += (size_t)n;
        }
        if (sent < size) ::shutdown(fd, SHUT_RDWR);  // a cut frame would break the stream
        return err;
    }
};

// ---------------------------------------------------------------- Python side

struct Socket {
    std::shared_ptr<Core> core;
};

struct TCPClient {
    std::shared_ptr<Core> core = std::make_shared<Core>();
    ~TCPClient() {
        if (core) core->abandon();
    }
};

void sendall(Socket& s, nb::handle frame) {
    Py_buffer view;
    if (PyObject_GetBuffer(frame.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    int rc;
    {
        kc::released release;
        rc = s.core->send_frame((const char*)view.buf, (size_t)view.len);
    }
    PyBuffer_Release(&view);
    if (rc == 0) return;
    if (rc == -1) {
        PyErr_SetString(PyExc_ConnectionError, "not connected");
    } else if (rc == EAGAIN || rc == EWOULDBLOCK) {
        PyErr_SetString(PyExc_TimeoutError, "send timed out; link dropped");
    } else {
        errno = rc;
        PyErr_SetFromErrno(PyExc_OSError);
    }
    throw nb::python_error();
}

int one_byte(nb::handle v, const char* what) {
    if (PyBytes_Check(v.ptr()) && PyBytes_GET_SIZE(v.ptr()) == 1)
        return (unsigned char)PyBytes_AS_STRING(v.ptr())[0];
    if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
        long x = PyLong_AsLong(v.ptr());
        if (x >= 0 && x <= 255) return (int)x;
        PyErr_Clear();
    }
    kc::raise_type_error(std::string(what) + " must be a one-byte bytes value or an int 0-255, not " +
                         kc::repr(v));
}

double seconds_arg(nb::handle v, const char* what, bool positive) {
    double x = PyFloat_AsDouble(v.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (!std::isfinite(x) || x < 0 || (positive && x == 0))
        throw nb::value_error((std::string(what) + (positive ? " must be a positive number of seconds"
                                                             : " must be a number of seconds, 0 or more"))
                                  .c_str());
    return x;
}

// A port as a server list may give it: an int, or a text of digits.
int port_of(nb::handle v) {
    long p = -1;
    if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
        p = PyLong_AsLong(v.ptr());
        if (p == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            p = -1;
        }
    } else if (PyUnicode_Check(v.ptr())) {
        std::string s = kc::str(v);
        if (!s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            p = std::stol(s);
    }
    return p >= 1 && p <= 65535 ? (int)p : 0;
}

void connect_client(nb::handle self) {
    TCPClient& c = nb::cast<TCPClient&>(self);
    Core& core = *c.core;
    if (core.closed) return;  // a closed client stays closed
    nb::object host = nb::getattr(self, "host", nb::none());
    nb::object port = nb::getattr(self, "port", nb::none());
    std::string h;
    bool ok = PyUnicode_Check(host.ptr()) && PyUnicode_GetLength(host.ptr()) > 0;
    if (ok) ok = kc::utf8(host, h) && h.find('\0') == std::string::npos;  // no UTF-8 form: no host
    int p = port_of(port);
    ok = ok && p != 0;
    std::string text;
    if (!ok) text = "no server to connect to: host " + kc::repr(host) + ", port " + kc::repr(port);
    {
        std::lock_guard<std::mutex> g(core.ctl_mu);
        core.host = ok ? h : std::string();
        core.port = p;
        core.target_valid = ok;
        ++core.request;
    }
    core.ready_gen = 0;  // the live link, if any, is on its way out
    if (!ok) core.push(Kind::Error, text);
    core.start(self.ptr());
    core.wake();
}

void close_client(TCPClient& c) { c.core->close(); }

std::vector<std::shared_ptr<Core>> live_cores() {
    std::vector<std::shared_ptr<Core>> live;
    std::lock_guard<std::mutex> g(registry_mu);
    for (auto& w : registry)
        if (auto core = w.lock()) live.push_back(std::move(core));
    return live;
}

// The package's exit step: every live link is closed at once, and their
// threads are waited for until the exit's bound.  A dispatching thread
// still inside a callback then is left there, to be held if it ever comes
// back into the package (common/boundary.hpp).
void close_all() {
    std::vector<std::shared_ptr<Core>> cores = live_cores();
    for (auto& core : cores) core->stop();
    Clock::time_point deadline = kc::boundary::links_deadline();
    for (auto& core : cores)
        if (!core->wait_ended(&deadline))
            if (unsigned long long serial = core->d_serial.load()) kc::boundary::left_behind(serial);
}

// Fork hooks (kc::boundary::at_fork(): inside fork() itself, no Python code
// while they hold the locks).  Before the fork the event queues are locked
// (their holders never wait while holding them), so the child inherits
// them whole; the child then resets every inherited core.
std::vector<std::shared_ptr<Core>> forking;

void before_fork() {
    registry_mu.lock();
    for (auto& w : registry)
        if (auto core = w.lock()) forking.push_back(std::move(core));
    for (auto& core : forking) core->q_mu.lock();
}

void after_fork_in_parent() {
    for (auto& core : forking) core->q_mu.unlock();
    forking.clear();
    registry_mu.unlock();
}

void after_fork_in_child() {
    new (&registry_mu) std::mutex();
    for (auto& core : forking) core->reset_in_child();
    forking.clear();
    registry.clear();
}

void init(nb::pointer_and_handle<TCPClient> ph, nb::handle host, nb::handle port, nb::handle alive,
          nb::handle heads, nb::handle on_connected, nb::handle on_disonnected, nb::handle on_alive,
          nb::handle on_message, nb::handle on_error, nb::handle end, nb::handle alive_interval,
          nb::handle retry_interval, nb::handle retry_max, nb::handle dead_timeout,
          nb::handle idle_timeout, nb::handle connect_timeout) {
    auto* c = new (ph.p) TCPClient();
    Core& core = *c->core;
    if (!alive.is_none()) {
        Py_buffer view;
        if (PyObject_GetBuffer(alive.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
        core.alive_frame.assign((const char*)view.buf, (size_t)view.len);
        PyBuffer_Release(&view);
        if (!core.alive_frame.empty()) core.alive_head = (unsigned char)core.alive_frame[0];
    }
    if (!end.is_none())
        core.end_byte = (unsigned char)one_byte(end, "end");
    else if (core.alive_frame.size() > HEADER_LENGTH)
        core.end_byte = (unsigned char)core.alive_frame.back();
    nb::object it = nb::steal(PyObject_GetIter(heads.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object o = nb::steal(item);
        core.accepted[one_byte(o, "each accepted head")] = true;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    core.alive_interval = seconds_arg(alive_interval, "alive_interval", false);
    core.retry_interval = seconds_arg(retry_interval, "retry_interval", true);
    core.retry_max = seconds_arg(retry_max, "retry_max", true);
    core.dead_timeout = seconds_arg(dead_timeout, "dead_timeout", false);
    core.idle_timeout = seconds_arg(idle_timeout, "idle_timeout", false);
    core.connect_timeout = seconds_arg(connect_timeout, "connect_timeout", true);

    nb::handle self = ph.h;
    nb::setattr(self, "host", host);
    nb::setattr(self, "port", port);
    Socket s{c->core};
    nb::setattr(self, "socket", nb::cast(s));
    nb::setattr(self, "on_connected", on_connected);
    nb::setattr(self, "on_disonnected", on_disonnected);
    nb::setattr(self, "on_alive", on_alive);
    nb::setattr(self, "on_message", on_message);
    nb::setattr(self, "on_error", on_error);
}

template <std::atomic<double> Core::*field>
void timing(nb::class_<TCPClient>& cls, const char* name, bool positive, const char* doc) {
    cls.def_prop_rw(
        name, [](TCPClient& c) { return (c.core.get()->*field).load(); },
        [name, positive](TCPClient& c, nb::handle v) { (c.core.get()->*field) = seconds_arg(v, name, positive); },
        doc);
}

}  // namespace

NB_MODULE(tcpclient, m) {
    kc::module_setup(m, "TCP 連線");
    kc::star_import(m, "kestrel.core.wireforms");
    // The quote and trading clients take every public name of this module,
    // and with them the standard modules that their own code uses.
    for (const char* standard : {"os", "queue", "time"}) nb::setattr(m, standard, nb::module_::import_(standard));
    const char* names[] = {"on_connected", "on_disonnected", "on_alive", "on_message", "on_error"};
    for (int i = 0; i < 5; ++i) callback_names[i] = PyUnicode_InternFromString(names[i]);

    nb::class_<Socket>(m, "_Socket", "The sending side of a TCPClient's link.")
        .def("sendall", &sendall, nb::arg("frame"),
             "Sends one whole frame (bytes) on the live link, or raises.  The GIL is released "
             "while sending; frames sent from several threads never interleave.  A send that "
             "fails part-way drops the link.", kc::entry);

    nb::class_<TCPClient> cls(m, "TCPClient", nb::dynamic_attr(), nb::is_weak_referenceable(),
                              "One TCP connection to a quote or trading server, kept alive and dialled\n"
                              "again when lost; frames and events reach the callbacks on the client's\n"
                              "own thread.\n\n"
                              "TCPClient(host, port, alive, heads, *, on_connected, on_disonnected,\n"
                              "          on_alive, on_message, on_error, end, alive_interval,\n"
                              "          retry_interval, retry_max, dead_timeout, idle_timeout,\n"
                              "          connect_timeout)\n\n"
                              "alive: keep-alive frame (bytes or None); heads: accepted head bytes;\n"
                              "end: the channel's end byte, by default the keep-alive frame's last\n"
                              "byte (0x0A without one).  Callbacks take one argument: on_message a\n"
                              "whole frame (bytes), the others a text.  Times are in seconds.");
    cls.def("__init__", &init, nb::arg("host").none(), nb::arg("port").none(), nb::arg("alive").none(),
            nb::arg("heads").none(), nb::kw_only(), nb::arg("on_connected").none() = nb::none(),
            nb::arg("on_disonnected").none() = nb::none(), nb::arg("on_alive").none() = nb::none(),
            nb::arg("on_message").none() = nb::none(), nb::arg("on_error").none() = nb::none(),
            nb::arg("end").none() = nb::none(),
            nb::arg("alive_interval") = 10.0, nb::arg("retry_interval") = 1.0, nb::arg("retry_max") = 16.0,
            nb::arg("dead_timeout") = 30.0, nb::arg("idle_timeout") = 0.0,
            nb::arg("connect_timeout") = 10.0, kc::entry)
        .def("connect", &connect_client,
             "Drops a live link and dials the current host and port on the client's thread; "
             "returns at once.  An invalid host or port is reported to on_error instead.", kc::entry)
        .def("close", &close_client,
             "Closes the link for good.  Returns when no callback can follow; idempotent; may be "
             "called from inside a callback.", kc::entry)
        .def_prop_ro("connected", [](TCPClient& c) { return c.core->connected(); },
                     "True while a link stands whose on_connected has returned.")
        .def_prop_ro("_dispatching_here",
                     [](TCPClient& c) { return c.core->dispatch_id.load() == std::this_thread::get_id(); },
                     "True on this client's own dispatching thread, which runs its callbacks: "
                     "there nothing can wait for a frame of this link.")
        .def_prop_ro("end", [](TCPClient& c) { return nb::bytes((const char*)&c.core->end_byte, 1); },
                     "The channel's end byte.");
    timing<&Core::alive_interval>(cls, "alive_interval", false, "Seconds between keep-alives; 0 for none.");
    timing<&Core::retry_interval>(cls, "retry_interval", true, "Seconds before dialling again; doubled per failure.");
    timing<&Core::retry_max>(cls, "retry_max", true, "Longest wait between two attempts, in seconds.");
    timing<&Core::dead_timeout>(cls, "dead_timeout", false,
                                "Seconds that sent data may stay unacknowledged before the link is dropped; 0 for the system's.");
    timing<&Core::idle_timeout>(cls, "idle_timeout", false, "Seconds without received data that drop the link; 0 for never.");
    timing<&Core::connect_timeout>(cls, "connect_timeout", true, "Seconds that one dial may take.");

    kc::boundary::on_exit(kc::boundary::CLOSE_LINKS, &close_all);  // before the interpreter finalizes
    kc::boundary::at_fork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
}
