// Background logger: log() stamps and queues a line; a writer thread of the
// logger's own appends queued lines to the file without the GIL.
//
// A forked child inherits the logger but not its writer.  There log() writes
// each line itself (the GIL released while it writes), so the child's lines
// reach the file even when it ends with os._exit(), as a multiprocessing
// worker does; the lines that the parent had queued are left to the parent.
#include "common/py.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Control characters (and the Unicode line breaks) become visible escapes,
// so a text from a peer can never start a line of its own.
void append_escaped(std::string& out, const char* s, size_t n) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        // Bytes that can never start an escape are copied in runs.
        size_t run = i;
        while (run < n) {
            unsigned char b = (unsigned char)s[run];
            if (b < 0x20 || b == 0x7f || b == 0xc2 || b == 0xe2) break;
            ++run;
        }
        if (run > i) {
            out.append(s + i, run - i);
            i = run;
            if (i == n) break;
        }
        unsigned char c = (unsigned char)s[i];
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == 0xc2 && i + 1 < n && (unsigned char)s[i + 1] == 0x85) {
            out += "\\x85";
            ++i;
        } else if (c == 0xe2 && i + 2 < n && (unsigned char)s[i + 1] == 0x80 &&
                   ((unsigned char)s[i + 2] == 0xa8 || (unsigned char)s[i + 2] == 0xa9)) {
            out += (unsigned char)s[i + 2] == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else out += (char)c;
    }
}

// "YYYY-mm-dd HH:MM:SS.mmm " in local time.  The text of the second is
// kept per thread and made again only when the second changes: a busy
// logger stamps thousands of lines in one second.
std::string timestamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    thread_local time_t second = (time_t)-1;
    thread_local char text[32];
    thread_local size_t len = 0;
    if (tv.tv_sec != second) {
        struct tm tm;
        localtime_r(&tv.tv_sec, &tm);
        len = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        second = tv.tv_sec;
    }
    unsigned ms = (unsigned)(tv.tv_usec / 1000);
    std::string out;
    out.reserve(len + 5 + 256);
    out.append(text, len);
    out += '.';
    out += (char)('0' + ms / 100);
    out += (char)('0' + ms / 10 % 10);
    out += (char)('0' + ms % 10);
    out += ' ';
    return out;
}

// Creates `dir` and its missing parents, owner-only.
void make_dirs(const std::string& dir) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, part.c_str());
            throw nb::python_error();
        }
    }
}

// A path as the file system takes it: the text encoded as os.fsencode()
// does, so that a working directory whose name is not UTF-8 (os.getcwd()
// gives its undecodable bytes as lone surrogates) still holds the logs.
std::string fs_path(nb::handle text) {
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(text.ptr(), &bytes)) throw nb::python_error();
    nb::object b = nb::steal(bytes);
    return std::string(PyBytes_AS_STRING(bytes), (size_t)PyBytes_GET_SIZE(bytes));
}

// Loggers whose writer has not been joined yet: closed at exit, and reset
// in a forked child.  A logger leaves the set only once its writer is
// joined, so a fork during close() finds it still listed.
struct BackgroundLogger;
std::mutex live_mu;
std::set<BackgroundLogger*> live;

// How long the writer lets lines gather after the first before it writes.
constexpr std::chrono::microseconds LINGER{1000};

struct BackgroundLogger {
    std::string path;
    int fd = -1;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> pending;
    bool stopping = false;
    std::mutex join_mu;
    std::thread writer;
    bool direct = false;  // in a forked child: log() writes the line itself

    BackgroundLogger(nb::str directory, nb::str file_name) {
        std::string dir = fs_path(directory);
        make_dirs(dir);
        path = dir + "/" + fs_path(file_name);
        {
            // Opening may block (a FIFO waits for its reader): other threads run.
            kc::released release;
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        }
        if (fd < 0) {
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
            throw nb::python_error();
        }
        writer = std::thread([this] { run(); });
        std::lock_guard<std::mutex> g(live_mu);
        live.insert(this);
    }

    ~BackgroundLogger() { close(); }

    void run() {
        std::vector<std::string> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(mu);
                cv.wait(lk, [this] { return stopping || !pending.empty(); });
                // Lines that come within LINGER of the first are written with
                // it: while the queue holds lines nobody wakes the writer, so
                // a busy logger costs its callers no wake-up per line.
                // close() cuts the wait short.
                cv.wait_for(lk, LINGER, [this] { return stopping; });
                batch.swap(pending);
                if (batch.empty() && stopping) return;
            }
            std::string chunk;
            for (auto& line : batch) chunk += line;
            batch.clear();
            write_all(chunk);
        }
    }

    void write_all(const std::string& chunk) {
        const char* p = chunk.data();
        size_t left = chunk.size();
        while (left > 0) {
            ssize_t w = ::write(fd, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;  // disk full or gone: the line is lost, never the process
            p += w;
            left -= (size_t)w;
        }
    }

    void log(nb::handle value) {
        nb::object text = PyUnicode_Check(value.ptr()) ? nb::borrow(value) : nb::steal(PyObject_Str(value.ptr()));
        if (!text.is_valid()) throw nb::python_error();
        std::string bytes = kc::shown(text);
        std::string line = timestamp();
        append_escaped(line, bytes.data(), bytes.size());
        line += '\n';
        if (direct) {  // a forked child: written before log() returns
            kc::released release;
            std::lock_guard<std::mutex> g(mu);
            if (!stopping) write_all(line);
            return;
        }
        bool was_empty;
        {
            std::lock_guard<std::mutex> g(mu);
            if (stopping) return;  // closed: the line is ignored
            was_empty = pending.empty();
            pending.push_back(std::move(line));
        }
        // The writer waits only on an empty queue, and takes the whole queue
        // at each wake-up: a line added to a queue that already holds lines
        // is written with them, so only the first needs to wake it.
        if (was_empty) cv.notify_one();
    }

    // Flushes what is queued and ends the writer; a second call does nothing.
    void close() {
        {
            std::lock_guard<std::mutex> g(mu);
            stopping = true;
        }
        cv.notify_one();
        {
            std::lock_guard<std::mutex> g(join_mu);
            if (writer.joinable()) writer.join();
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        std::lock_guard<std::mutex> g(live_mu);
        live.erase(this);
    }

    // In a forked child, where the writer thread does not exist: the locks
    // (which that thread or a closing one may have held) are made afresh,
    // the parent's queued lines are left to the parent, and the child writes
    // its own lines directly.
    void reset_in_child() {
        new (&mu) std::mutex();
        new (&cv) std::condition_variable();
        new (&join_mu) std::mutex();
        new (&writer) std::thread();  // the parent's thread is not ours to join
        pending.clear();
        direct = true;
    }
};

// Fork hooks (kc::boundary::at_fork(): inside fork() itself, no Python code
// while they hold the locks): the set and every queue are locked across the
// fork (their holders never wait while holding them), so the child inherits
// them whole.
void before_fork() {
    live_mu.lock();
    for (auto* l : live) l->mu.lock();
}

void after_fork_in_parent() {
    for (auto* l : live) l->mu.unlock();
    live_mu.unlock();
}

void after_fork_in_child() {
    new (&live_mu) std::mutex();
    for (auto* l : live) l->reset_in_child();
}

void close_released(BackgroundLogger& self) {
    kc::released release;
    self.close();
}

}  // namespace

NB_MODULE(logger, m) {
    kc::module_setup(m, "背景日誌");

    nb::class_<BackgroundLogger>(m, "BackgroundLogger", nb::dynamic_attr(),
                                 "Writes log lines to <directory>/<log_file_name> on a thread of its own.")
        .def(nb::init<nb::str, nb::str>(), nb::arg("directory"), nb::arg("log_file_name") = "log.txt", kc::entry)
        .def_prop_ro("path",
                     [](const BackgroundLogger& l) {  // as os.fsdecode() gives it
                         nb::object p = nb::steal(PyUnicode_DecodeFSDefaultAndSize(l.path.data(),
                                                                                   (Py_ssize_t)l.path.size()));
                         if (!p.is_valid()) throw nb::python_error();
                         return p;
                     })
        .def("log", &BackgroundLogger::log, nb::arg("value").none(), "Queues one line: a time stamp and str(value).", kc::entry)
        .def("close", &close_released, "Writes what is queued and closes the file; later lines are ignored.", kc::entry);

    // Lines queued by loggers nobody closed still reach their files: the
    // package's exit closes them last, once the links that log are closed.
    kc::boundary::on_exit(kc::boundary::CLOSE_LOGS, [] {
        std::vector<BackgroundLogger*> open;
        {
            std::lock_guard<std::mutex> g(live_mu);
            open.assign(live.begin(), live.end());
        }
        kc::released release;
        for (auto* l : open) l->close();
    });
    kc::boundary::at_fork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    m.attr("__all__") = nb::make_tuple("BackgroundLogger");
}
