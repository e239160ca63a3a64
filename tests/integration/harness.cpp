/* harness.cpp -- server processes and reply comparison for integration tests. */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#ifndef KELVO_SERVER_BIN
// The name is handed to execve as a path, without a PATH search, after the child has changed to
// the server's directory. A relative path is therefore resolved there and not where the test was
// started. ServerOptions::binary takes precedence when set.
#define KELVO_SERVER_BIN "kelvo-server"
#endif

namespace {

/* ------------------------------------------------------------------------------------------
 * The safety net: every pid the harness started and has not reaped yet. A plain array, so
 * that the exit and terminate handlers need nothing that may already be torn down.
 * ---------------------------------------------------------------------------------------- */

constexpr int kMaxChildren = 256;
// A slot holding 0 is free, so static zero-initialisation leaves the whole table empty.
pid_t gChildren[kMaxChildren];
// Guards registerChild and unregisterChild. killAllChildren does not take it, so a terminate
// raised while a thread holds the lock cannot hang there.
std::mutex gChildrenMu;
std::terminate_handler gPrevTerminate = nullptr;

// SIGKILL cannot be caught, so the blocking waitpid that follows ends soon. Clearing each slot
// makes a second pass over the table do nothing.
void killAllChildren() {
    for (pid_t &pid : gChildren) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = 0;
        }
    }
}

// abort does not run atexit handlers, so the children have to be killed here as well. The previous
// handler normally ends the process; the final abort covers the case where there is none or it
// returns.
void onTerminate() {
    killAllChildren();
    if (gPrevTerminate != nullptr) gPrevTerminate();
    abort();
}

// Called at the head of every startServerWith, but the handlers are installed once per process.
// The ignored SIGPIPE is inherited by forked children, which is why launch restores the default
// before exec.
void installSafetyNet() {
    static std::once_flag once;
    std::call_once(once, [] {
        atexit(killAllChildren);
        gPrevTerminate = std::set_terminate(onTerminate);
        signal(SIGPIPE, SIG_IGN); /* a server that dies must not take the test with it */
    });
}

void registerChild(pid_t pid) {
    std::lock_guard<std::mutex> g(gChildrenMu);
    for (pid_t &slot : gChildren) {
        if (slot == 0) {
            slot = pid;
            return;
        }
    }
}

// Called once the process has been reaped. From then on the kernel may give the number to an
// unrelated process, which killAllChildren would kill if the slot still held it.
void unregisterChild(pid_t pid) {
    std::lock_guard<std::mutex> g(gChildrenMu);
    for (pid_t &slot : gChildren)
        if (slot == pid) slot = 0;
}

// Deadlines are measured on the steady clock, so setting the system time neither shortens nor
// stretches a time-out.
long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void pauseMs(int ms) {
    // tv_nsec has to stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
    // A signal may end the sleep early, which is harmless because the callers here loop against a
    // deadline.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

/* Reaps pid if it has exited: true with *status then. */
bool reaped(pid_t pid, int *status) {
    int st = 0;
    // With WNOHANG the call returns 0 at once while the child is still running, which ends in the
    // false at the bottom, and the caller asks again later.
    pid_t rv = waitpid(pid, &st, WNOHANG);
    if (rv == pid) {
        *status = st;
        return true;
    }
    if (rv == -1 && errno == ECHILD) { /* someone else reaped it */
        *status = -1;
        return true;
    }
    return false;
}

/* A configuration value in double quotes, escaped the way the argument splitter reads it. */
std::string quoteArg(const std::string &s) {
    // Quoting keeps a path with spaces as one argument. Only the quote and the backslash are
    // escaped: a"b becomes "a\"b".
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

} // namespace

// Returns an empty string when the file cannot be opened, so the log can be polled before anything
// has been written. Binary mode keeps the bytes as they are.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

/* The value of a "port" directive in the options or configuration lines, or -1. */
int explicitPort(const ServerOptions &opts) {
    // The last mention wins, and options are scanned after configuration lines: "port 7000" in the
    // configuration with --port 7001 in the arguments gives 7001. Port 0 counts as explicit, so
    // only a negative result means that none was given.
    int port = -1;
    for (const auto &line : opts.config) {
        std::istringstream words(line);
        std::string name, value;
        words >> name >> value;
        if (name == "port") port = atoi(value.c_str());
    }
    for (size_t i = 0; i + 1 < opts.args.size(); i++)
        if (opts.args[i] == "--port") port = atoi(opts.args[i + 1].c_str());
    return port;
}

// Compares whole words, so asking for "bind" is not satisfied by a longer directive that begins
// with it. launch uses this to leave out its own loopback default when the test sets the directive
// itself.
bool mentionsDirective(const ServerOptions &opts, const char *directive) {
    std::string dashed = std::string("--") + directive;
    for (const auto &a : opts.args)
        if (a == dashed) return true;
    for (const auto &line : opts.config) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (name == directive) return true;
    }
    return false;
}

/* name as found on PATH (exec after fork must not search it: only exec-safe calls there). */
std::string pathOf(const std::string &name) {
    // A name with a slash is already a path and is returned untouched, as the shell would treat
    // it.
    if (name.find('/') != std::string::npos) return name;
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry stands for the current directory: in "/usr/bin::/bin" the middle one
        // looks in ".".
        std::string full = (dir.empty() ? "." : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
    }
    // Nothing executable was found. The bare name goes on to execve, whose failure is written to
    // the server log.
    return name;
}

} // namespace

// Binding with sin_port 0 makes the kernel pick an unused port, which getsockname then reports.
// The socket is closed before the server starts, so another process can take the port in between;
// that is why launch may retry with a new one. Returns -1 on failure.
int freeTcpPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(s);
    return port;
}

/* ------------------------------------------------------------------------------------------
 * TestServer
 * ---------------------------------------------------------------------------------------- */

TestServer::TestServer(TestServer &&o) noexcept {
    *this = std::move(o);
}

TestServer &TestServer::operator=(TestServer &&o) noexcept {
    if (this == &o) return *this;
    // The server this object held until now is stopped and its directory dealt with before the
    // fields are overwritten; otherwise nothing would own that process any more.
    release();
    opts_ = std::move(o.opts_);
    pid_ = o.pid_;
    port_ = o.port_;
    choosePort_ = o.choosePort_;
    external_ = o.external_;
    logPrinted_ = o.logPrinted_;
    dir_ = std::move(o.dir_);
    socket_ = std::move(o.socket_);
    // Ownership has moved, so the source must become inert: with pid_ at -1 its destructor stops
    // nothing, and with an empty dir_ it removes nothing. The strings are cleared explicitly
    // because a moved-from string has an unspecified value.
    o.pid_ = -1;
    o.external_ = false;
    o.dir_.clear();
    o.socket_.clear();
    return *this;
}

TestServer::~TestServer() {
    release();
}

// The order matters: the server is stopped first so that the log includes its shutdown, the log is
// printed next, and only then may the directory go. After a failed test the directory is kept for
// inspection. An external server is neither stopped nor cleaned up.
void TestServer::release() {
    if (!external_) {
        stop();
        printLogOnFailure();
        if (!dir_.empty()) {
            if (!testing::Test::HasFailure()) {
                // The error_code overload reports problems without throwing a filesystem error,
                // which matters because the destructor runs this.
                std::error_code ec;
                std::filesystem::remove_all(dir_, ec);
            } else {
                fprintf(stderr, "kelvo-server files kept in %s\n", dir_.c_str());
            }
        }
    }
    pid_ = -1;
    external_ = false;
    dir_.clear();
    socket_.clear();
}

// A failed launch prints the log itself and release comes by again later; logPrinted_ keeps the
// second call from repeating it.
void TestServer::printLogOnFailure() {
    if (logPrinted_ || external_ || dir_.empty() || !testing::Test::HasFailure()) return;
    logPrinted_ = true;
    fprintf(stderr, "---- kelvo-server log (%s) ----\n%s---- end of log ----\n", dir_.c_str(),
            log().c_str());
}

// Reads the whole file on each call. It holds the stdout and stderr of every launch in this
// directory, since launch opens it for appending.
std::string TestServer::log() const {
    if (dir_.empty()) return {};
    return readFile(dir_ + "/server.log");
}

// Text already in the log when the call is made counts too, including text from before a restart.
// To wait for a new occurrence, count the old ones first.
bool TestServer::waitForLog(std::string_view text, int timeoutMs) const {
    return waitUntil([&] { return log().find(text) != std::string::npos; }, timeoutMs);
}

// A failure is recorded in the test but the context is still returned, so the result can be null
// or have err set. The caller releases it with kelvoFree.
kelvoContext *TestServer::connect() const {
    kelvoContext *c =
        socket_.empty() ? kelvoConnect("127.0.0.1", port_) : kelvoConnectUnix(socket_.c_str());
    if (c == nullptr || c->err) {
        ADD_FAILURE() << "cannot connect to the server: " << (c ? c->errstr : "out of memory");
    }
    return c;
}

// Goes over TCP even when the server also has a Unix socket, which connect would prefer.
kelvoContext *TestServer::connectTcp() const {
    kelvoContext *c = kelvoConnect("127.0.0.1", port_);
    if (c == nullptr || c->err) {
        ADD_FAILURE() << "cannot connect to port " << port_ << ": "
                      << (c ? c->errstr : "out of memory");
    }
    return c;
}

/* One PING over the socket the tests use: true when "+PONG" comes back. */
static bool answersPing(const std::string &socket, int port) {
    // One second limits both the connection and the reply, so a server that accepts but does not
    // answer cannot hold up waitReady for long.
    kelvoContext *c = socket.empty() ? kelvoConnectWithTimeout("127.0.0.1", port, timeval{1, 0})
                                     : kelvoConnectUnixWithTimeout(socket.c_str(), timeval{1, 0});
    bool ok = false;
    if (c != nullptr && c->err == 0 && kelvoSetTimeout(c, timeval{1, 0}) == KELVO_OK) {
        kelvoReply *r = static_cast<kelvoReply *>(kelvoCommand(c, "PING"));
        // The reply has to be a status. An error reply to PING means the server is up but not yet
        // serving, and the caller keeps polling.
        ok = r != nullptr && r->type == KELVO_REPLY_STATUS && strcmp(r->str, "PONG") == 0;
        freeReplyObject(r);
    }
    kelvoFree(c);
    return ok;
}

// Exit is checked before each PING, so a server that gives up at once, for instance because its
// port is taken, ends the wait without using up the time-out. pid_ tells launch which failure it
// was: -1 after an exit, still positive after a time-out.
bool TestServer::waitReady() {
    long long deadline = nowMs() + opts_.startTimeoutMs;
    while (nowMs() < deadline) {
        int status;
        if (reaped(pid_, &status)) {
            unregisterChild(pid_);
            pid_ = -1;
            return false;
        }
        if (answersPing(socket_, port_)) return true;
        pauseMs(5);
    }
    return false;
}

// Writes the configuration, forks and waits for readiness, up to three times when the port was
// chosen here and may be changed. An explicit port, or a restart with retryPorts false, gets one
// attempt.
bool TestServer::launch(bool retryPorts) {
    const int attempts = (retryPorts && choosePort_) ? 3 : 1;
    for (int attempt = 0; attempt < attempts; attempt++) {
        if (attempt > 0 && choosePort_) port_ = freeTcpPort();

        // Generated lines come first and the test's own lines follow. An explicit port is not
        // written here, because it already stands in the test's lines or options.
        std::string conf = "dir " + quoteArg(dir_) + "\n";
        if (!mentionsDirective(opts_, "bind")) conf += "bind 127.0.0.1\n";
        if (choosePort_) conf += "port " + std::to_string(port_) + "\n";
        if (opts_.unixSocket) conf += "unixsocket " + quoteArg(socket_) + "\n";
        for (const auto &line : opts_.config)
            conf += line + "\n";
        std::string confPath = dir_ + "/kelvo.conf";
        {
            // The inner block closes the stream, and so flushes the file, before the fork; the
            // child must not read a half-written configuration.
            std::ofstream out(confPath, std::ios::binary | std::ios::trunc);
            out << conf;
        }

        /* Everything the child needs is built before fork: after it, only exec-safe calls. */
        std::string binary = opts_.binary.empty() ? KELVO_SERVER_BIN : opts_.binary;
        // A wrapper goes in front of the server command: {"tool", "-x"} yields the full path of
        // tool, then -x, the server binary, the configuration path and the test's options.
        std::vector<std::string> argvStore = opts_.wrapper;
        if (!argvStore.empty()) argvStore[0] = pathOf(argvStore[0]);
        argvStore.push_back(binary);
        argvStore.push_back(confPath);
        if (!opts_.configFile) {
            /* The same settings as options, in the directory the server starts in. */
            argvStore.pop_back();
            if (!mentionsDirective(opts_, "bind"))
                argvStore.insert(argvStore.end(), {"--bind", "127.0.0.1"});
            if (choosePort_) argvStore.insert(argvStore.end(), {"--port", std::to_string(port_)});
            if (opts_.unixSocket) argvStore.insert(argvStore.end(), {"--unixsocket", socket_});
            if (!opts_.config.empty()) ADD_FAILURE() << "config lines need a configuration file";
        }
        argvStore.insert(argvStore.end(), opts_.args.begin(), opts_.args.end());
        // These pointers refer to the strings in argvStore, so argvStore must not change from here
        // until execve: a reallocation would leave them dangling. envp depends on envStore in the
        // same way.
        std::vector<char *> argv;
        for (auto &a : argvStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        for (char **e = environ; *e != nullptr; e++)
            envStore.emplace_back(*e);
        envStore.insert(envStore.end(), opts_.env.begin(), opts_.env.end());
        std::vector<char *> envp;
        for (auto &e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string logPath = dir_ + "/server.log";
        // O_APPEND keeps the output of earlier attempts and runs. O_CLOEXEC closes this descriptor
        // at exec, while the copies made by dup2 do not carry the flag and stay open in the
        // server.
        int logfd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logfd < 0) {
            ADD_FAILURE() << "cannot open " << logPath << ": " << strerror(errno);
            return false;
        }
        pid_t parent = getpid();

        pid_t pid = fork();
        if (pid == 0) {
            /* The server dies with the test process, however the test process ends. */
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the test process died between fork and prctl, no death signal will arrive any
            // more. The changed parent pid reveals that case, and the child leaves.
            if (getppid() != parent) _exit(127);
            dup2(logfd, STDOUT_FILENO);
            dup2(logfd, STDERR_FILENO);
            int devnull = open("/dev/null", O_RDONLY);
            if (devnull >= 0) dup2(devnull, STDIN_FILENO);
            if (chdir(dir_.c_str()) != 0) _exit(127);
            // Ignored signals stay ignored across exec, so without this the server would inherit
            // the harness's SIG_IGN.
            signal(SIGPIPE, SIG_DFL);
            execve(argv[0], argv.data(), envp.data());
            static const char msg[] = "harness: exec failed\n";
            ssize_t ignored = write(STDERR_FILENO, msg, sizeof(msg) - 1);
            (void)ignored;
            // It has to be _exit and not exit: the child holds a copy of the child table and the
            // atexit handler, and running that handler would kill the other servers of the test
            // process.
            _exit(127);
        }
        close(logfd);
        if (pid < 0) {
            ADD_FAILURE() << "fork failed: " << strerror(errno);
            return false;
        }
        pid_ = pid;
        registerChild(pid);

        // Without the PING the caller gets a process that may not be listening yet, or may be
        // about to exit.
        if (!opts_.waitForPing) return true;
        if (waitReady()) return true;
        // waitReady sets pid_ to -1 when the server exited by itself. One that is merely slow is
        // killed here, so that the next attempt does not share the directory with it.
        if (pid_ > 0) kill(); /* it did not answer in time */
    }
    ADD_FAILURE() << "kelvo-server did not start (" << dir_ << ")";
    printLogOnFailure();
    return false;
}

// Returns the raw wait status, to be taken apart with WIFEXITED, WIFSIGNALED and the like. When
// the time is up and the server still runs, the result is -1 and pid_ is kept, so it can still be
// stopped.
int TestServer::waitExit(int timeoutMs) {
    if (pid_ <= 0) return -1;
    long long deadline = nowMs() + timeoutMs;
    while (true) {
        int status;
        if (reaped(pid_, &status)) {
            unregisterChild(pid_);
            pid_ = -1;
            return status;
        }
        // Tested after the attempt to reap, so a time-out of 0 still looks once.
        if (nowMs() >= deadline) return -1;
        pauseMs(2);
    }
}

// Gives the server the chance to shut down in order, so a test can expect status 0. Returns -1
// when there is nothing to stop.
int TestServer::stop(int timeoutMs) {
    if (external_ || pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = waitExit(timeoutMs);
    if (status != -1) return status;
    fprintf(stderr, "kelvo-server %d ignored SIGTERM for %d ms: killing it\n", pid_, timeoutMs);
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    unregisterChild(pid_);
    pid_ = -1;
    return status;
}

// Ends the server as a crash would, with no chance to save. It returns after the process has been
// reaped, so a following restart does not meet the old one.
void TestServer::kill() {
    if (external_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    unregisterChild(pid_);
    pid_ = -1;
}

// The directory is kept, so the new process finds the files the old one left there. It also works
// after kill(), because stop does nothing without a process.
bool TestServer::restart() {
    if (external_) {
        ADD_FAILURE() << "cannot restart a server started by hand (KELVO_TEST_SOCKET)";
        return false;
    }
    stop();
    return launch(false); /* same port: slaves and clients may depend on it */
}

// The returned object may hold no running server: failures are recorded in the test, not thrown,
// so a caller that depends on the process checks running().
TestServer startServerWith(const ServerOptions &opts) {
    installSafetyNet();
    TestServer srv;
    srv.opts_ = opts;

    // With this variable set no process is started and the options have no effect. The server is
    // flushed so that the test begins without keys.
    if (const char *sock = getenv("KELVO_TEST_SOCKET"); sock != nullptr && *sock != '\0') {
        srv.external_ = true;
        srv.socket_ = sock;
        kelvoContext *c = srv.connect();
        if (c != nullptr && c->err == 0) {
            Reply r(kelvoCommand(c, "FLUSHALL"));
            if (!r || r->type != KELVO_REPLY_STATUS)
                ADD_FAILURE() << "FLUSHALL on the external server failed: "
                              << describeReply(r.get());
        }
        kelvoFree(c);
        return srv;
    }

    char tmpl[] = "/tmp/kelvo-test-XXXXXX";
    const char *base = getenv("TMPDIR");
    // A Unix socket path must fit in sun_path, 108 bytes on Linux. A base of at most 59 characters
    // plus 18 for the directory name and 11 for "/kelvo.sock" makes 88; a longer TMPDIR is passed
    // over in favour of /tmp.
    std::string pattern = (base != nullptr && *base != '\0' && strlen(base) < 60)
                              ? std::string(base) + "/kelvo-test-XXXXXX"
                              : std::string(tmpl);
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << strerror(errno);
        return srv;
    }
    srv.dir_ = pattern;
    if (opts.unixSocket) srv.socket_ = srv.dir_ + "/kelvo.sock";

    int port = explicitPort(opts);
    if (port >= 0) {
        srv.port_ = port;
    } else if (opts.tcp) {
        srv.port_ = freeTcpPort();
        // Marks the port as the harness's own choice, which makes launch write it out and lets it
        // pick another when a start fails.
        srv.choosePort_ = true;
    } else {
        srv.port_ = 0;
        srv.opts_.config.insert(srv.opts_.config.begin(), "port 0");
    }
    srv.launch(true);
    return srv;
}

TestServer startServer(const std::vector<std::string> &args,
                       const std::vector<std::string> &config) {
    ServerOptions opts;
    opts.args = args;
    opts.config = config;
    return startServerWith(opts);
}

// Ends the process only. The directory and its log remain until srv is destroyed or assigned to.
void stopServer(TestServer &srv) {
    srv.stop();
}

/* ------------------------------------------------------------------------------------------
 * Replies
 * ---------------------------------------------------------------------------------------- */

Reply &Reply::operator=(Reply &&o) noexcept {
    // A Reply is the sole owner of its object. Without the self-check, assigning one to itself
    // would free the reply and then keep using it.
    if (this != &o) {
        freeReplyObject(r_);
        r_ = o.r_;
        o.r_ = nullptr;
    }
    return *this;
}

// Built from the length, so zero bytes inside the value are kept. A null reply, or one without
// text, gives an empty string.
std::string Reply::str() const {
    if (r_ == nullptr || r_->str == nullptr) return {};
    return std::string(r_->str, static_cast<size_t>(r_->len));
}

// Arguments are passed with their lengths, so they may contain spaces, line ends and zero bytes.
// The pointers borrow from argv, which outlives the call.
Reply command(kelvoContext *c, const std::vector<std::string> &argv) {
    std::vector<const char *> ptrs;
    std::vector<size_t> lens;
    for (const auto &a : argv) {
        ptrs.push_back(a.data());
        lens.push_back(a.size());
    }
    return Reply(kelvoCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data()));
}

void sendCommand(kelvoContext *c, const std::vector<std::string> &argv, bool flush) {
    std::vector<const char *> ptrs;
    std::vector<size_t> lens;
    for (const auto &a : argv) {
        ptrs.push_back(a.data());
        lens.push_back(a.size());
    }
    ASSERT_EQ(kelvoAppendCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data()),
              KELVO_OK);
    // Without flush the loop is skipped and the command stays in the output buffer, so several can
    // be queued and sent together. With it the bytes are written out but no reply is read;
    // nextReply does that.
    int done = !flush;
    while (!done)
        ASSERT_EQ(kelvoBufferWrite(c, &done), KELVO_OK);
}

Reply nextReply(kelvoContext *c) {
    void *r = nullptr;
    kelvoGetReply(c, &r); /* on a closed or failed connection: a null Reply */
    return Reply(r);
}

Reply command(kelvoContext *c, std::initializer_list<std::string_view> argv) {
    std::vector<const char *> ptrs;
    std::vector<size_t> lens;
    for (const auto &a : argv) {
        ptrs.push_back(a.data());
        lens.push_back(a.size());
    }
    return Reply(kelvoCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data()));
}

static std::string quoteBytes(const char *s, size_t len) {
    std::string out = "\"";
    for (size_t i = 0; i < len; i++) {
        // The unsigned value keeps bytes from 0x80 up from turning negative: 0xff is printed as
        // \xff and a zero byte as \x00.
        unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch >= 0x20 && ch < 0x7f) {
            out += static_cast<char>(ch);
        } else {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", ch);
            out += buf;
        }
    }
    return out + "\"";
}

// The leading sign is the protocol's own type byte, so a status and a string with the same text
// look different. An array of the string a and the integer 1 reads [$"a", :1].
std::string describeReply(const kelvoReply *r) {
    if (r == nullptr) return "(no reply)";
    switch (r->type) {
    case KELVO_REPLY_STRING:
        return "$" + quoteBytes(r->str, static_cast<size_t>(r->len));
    case KELVO_REPLY_STATUS:
        return "+" + quoteBytes(r->str, static_cast<size_t>(r->len));
    case KELVO_REPLY_ERROR:
        return "-" + quoteBytes(r->str, static_cast<size_t>(r->len));
    case KELVO_REPLY_INTEGER:
        return ":" + std::to_string(r->integer);
    case KELVO_REPLY_NIL:
        return "nil";
    case KELVO_REPLY_ARRAY: {
        std::string out = "[";
        for (size_t i = 0; i < r->elements; i++) {
            if (i) out += ", ";
            out += describeReply(r->element[i]);
        }
        return out + "]";
    }
    }
    return "(reply of type " + std::to_string(r->type) + ")";
}

// Neither argument may be null. The type is compared first, so +OK never equals a string holding
// OK, and arrays are compared element by element, in order and at any depth.
static bool sameReply(const kelvoReply *a, const kelvoReply *b) {
    if (a->type != b->type) return false;
    switch (a->type) {
    case KELVO_REPLY_STRING:
    case KELVO_REPLY_STATUS:
    case KELVO_REPLY_ERROR:
        return a->len == b->len && memcmp(a->str, b->str, static_cast<size_t>(a->len)) == 0;
    case KELVO_REPLY_INTEGER:
        return a->integer == b->integer;
    case KELVO_REPLY_ARRAY:
        if (a->elements != b->elements) return false;
        for (size_t i = 0; i < a->elements; i++)
            if (!sameReply(a->element[i], b->element[i])) return false;
        return true;
    default:
        // Reached by nil, which carries no value: equal types are enough.
        return true;
    }
}

// The expected text goes through the client library's own parser, so two parsed replies are
// compared and not raw bytes. An incomplete text leaves want null, and one such as
// "+OK\r\n+OK\r\n" leaves unread bytes; both are reported as mistakes in the test.
testing::AssertionResult replyMatches(const kelvoReply *r, std::string_view expected) {
    kelvoReader *reader = kelvoReaderCreate();
    void *want = nullptr;
    bool parsed = kelvoReaderFeed(reader, expected.data(), expected.size()) == KELVO_OK &&
                  kelvoReaderGetReply(reader, &want) == KELVO_OK && want != nullptr &&
                  reader->pos == reader->len; /* exactly one reply, nothing after it */
    // Copied now because the message lives in the reader, which is freed next.
    std::string readerError = reader->errstr;
    kelvoReaderFree(reader);
    if (!parsed) {
        // When the only problem is text after the first reply, want already holds a parsed reply
        // that has to be freed.
        freeReplyObject(want);
        return testing::AssertionFailure()
               << "the expected reply " << quoteBytes(expected.data(), expected.size())
               << " is not exactly one reply in protocol text"
               << (readerError.empty() ? "" : ": " + readerError);
    }
    Reply w(want);
    if (r != nullptr && sameReply(r, w.get())) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "expected " << describeReply(w.get()) << "\n     got " << describeReply(r);
}

/* Reports a reply that is missing or differs from expected at the caller's line, under the
 * command line that produced it. */
static bool checkReply(kelvoContext *c, const Reply &r, const std::string &line,
                       std::string_view expected, std::source_location loc) {
    if (!r) {
        ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line()))
            << line << ": no reply (" << (c->err ? c->errstr : "no error set") << ")";
        return false;
    }
    testing::AssertionResult res = replyMatches(r.get(), expected);
    if (!res)
        ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line()))
            << line << ": " << res.message();
    return static_cast<bool>(res);
}

template <typename Args> static std::string commandLine(const Args &argv) {
    std::string line;
    for (const auto &a : argv) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

bool expectReply(kelvoContext *c, std::initializer_list<std::string_view> argv,
                 std::string_view expected, std::source_location loc) {
    Reply r = command(c, argv);
    return checkReply(c, r, commandLine(argv), expected, loc);
}

bool expectReply(kelvoContext *c, const std::vector<std::string> &argv, std::string_view expected,
                 std::source_location loc) {
    Reply r = command(c, argv);
    return checkReply(c, r, commandLine(argv), expected, loc);
}

/* ------------------------------------------------------------------------------------------
 * Fixtures
 * ---------------------------------------------------------------------------------------- */

void ConnectionTest::run(const std::vector<Case> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(commandLine(c.argv));
        Reply r = command(ctx_, c.argv);
        // A missing reply ends the whole run, as the connection is of no further use. A reply that
        // merely differs is reported and the remaining cases still run.
        ASSERT_TRUE(r) << "no reply";
        EXPECT_TRUE(replyMatches(r.get(), c.expected));
    }
}

long long ConnectionTest::integerOf(std::initializer_list<std::string_view> argv) {
    Reply r = command(ctx_, argv);
    EXPECT_TRUE(r && r->type == KELVO_REPLY_INTEGER)
        << commandLine(argv) << ": " << describeReply(r.get());
    // LLONG_MIN marks a failure already reported above, and is unlikely to satisfy a caller's own
    // comparison.
    return r && r->type == KELVO_REPLY_INTEGER ? r->integer : LLONG_MIN;
}

std::vector<std::string> ConnectionTest::elements(const Reply &r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r && r->type == KELVO_REPLY_ARRAY) << describeReply(r.get());
    if (!r || r->type != KELVO_REPLY_ARRAY) return out;
    // The elements must be strings: text and length are taken from each without a look at its
    // type.
    for (size_t i = 0; i < r->elements; i++)
        out.emplace_back(r->element[i]->str, static_cast<size_t>(r->element[i]->len));
    return out;
}

std::string ConnectionTest::encoding(std::string_view key) {
    Reply r = command(ctx_, {"OBJECT", "ENCODING", key});
    return r && r->type == KELVO_REPLY_STRING ? r.str() : "(none)";
}

/* ------------------------------------------------------------------------------------------
 * Replication
 * ---------------------------------------------------------------------------------------- */

std::string infoValue(kelvoContext *c, std::string_view field) {
    Reply r(kelvoCommand(c, "INFO all"));
    if (!r || r->type != KELVO_REPLY_STRING) return {};
    std::string text = r.str();
    std::string key = std::string(field) + ":";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        // Compared only at the start of a line and with the colon, so "role" finds "role:master"
        // and gives "master", but does not match a longer name that merely contains it.
        if (text.compare(pos, key.size(), key) == 0)
            return text.substr(pos + key.size(), end - pos - key.size());
        pos = end + 2;
    }
    return {};
}

bool waitForSlaveInSync(kelvoContext *master, kelvoContext *slave, int timeoutMs) {
    return waitUntil(
        [&] {
            if (infoValue(slave, "master_link_status") != "up") return false;
            if (infoValue(slave, "master_sync_in_progress") != "0") return false;
            // The slave's offset is read before the master's. If they are equal, the slave already
            // had everything the master had written up to the later reading. The check for empty
            // keeps two absent fields from passing as equal.
            std::string off = infoValue(slave, "slave_repl_offset");
            return !off.empty() && off == infoValue(master, "master_repl_offset");
        },
        timeoutMs);
}

/* ------------------------------------------------------------------------------------------
 * Cluster nodes */

namespace {

bool loopbackPortFree(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    int one = 1;
    // Lets the bind succeed over old connections in TIME_WAIT, while a port with a listening
    // socket still counts as taken.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    close(s);
    return ok;
}

} // namespace

/* A client port from 20000 to 30999 (bus ports 30000 to 40999, below the usual ephemeral
 * range) with both ports free; the start picks a pseudo-random point so that parallel test
 * processes rarely try the same port. */
int freeClusterPort() {
    // Static, so successive calls continue the sequence instead of trying the same ports again.
    // The multiplication spreads neighbouring pids far apart.
    static unsigned seed =
        static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr));
    for (int attempt = 0; attempt < 2000; attempt++) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat with a short period, so they are shifted out.
        // The remainder runs from 0 to 10999, which gives the ports 20000 to 30999.
        int port = 20000 + static_cast<int>((seed >> 8) % 11000);
        if (loopbackPortFree(port) && loopbackPortFree(port + 10000)) return port;
    }
    return -1;
}

TestServer startClusterNode(const ClusterOptions &opts) {
    for (int attempt = 0;; attempt++) {
        ServerOptions so;
        // Passed as an explicit port, so launch will not replace it with one from freeTcpPort,
        // which does not check the bus port.
        so.args = {"--port", std::to_string(freeClusterPort())};
        so.config = {"cluster-enabled yes",
                     "cluster-node-timeout " + std::to_string(opts.nodeTimeout)};
        so.config.insert(so.config.end(), opts.config.begin(), opts.config.end());
        TestServer srv = startServerWith(so);
        /* A bus port taken between the check and the start makes the node exit: try another. */
        if (srv.running() || attempt == 3) return srv;
    }
}

// The node's own line in CLUSTER NODES carries the flag "myself", and its first 40 characters are
// the node name. Returns an empty string when no such line exists.
std::string clusterMyName(kelvoContext *c) {
    Reply r = command(c, {"CLUSTER", "NODES"});
    std::string text = r.str();
    size_t pos = text.find("myself");
    if (pos == std::string::npos) return "";
    size_t start = text.rfind('\n', pos);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, 40);
}

std::string clusterInfoField(kelvoContext *c, std::string_view field) {
    Reply r = command(c, {"CLUSTER", "INFO"});
    std::string text = r.str();
    std::string key = std::string(field) + ":";
    size_t pos = text.find(key);
    if (pos == std::string::npos) return "";
    pos += key.size();
    // Without a line end after the value, the count is still larger than what remains, and substr
    // takes the rest of the text.
    return text.substr(pos, text.find("\r\n", pos) - pos);
}

bool waitForClusterState(const TestServer &node, std::string_view state, int timeoutMs) {
    kelvoContext *c = node.connectTcp();
    bool ok = waitUntil([&] { return clusterInfoField(c, "cluster_state") == state; }, timeoutMs);
    kelvoFree(c);
    return ok;
}

// Needs at least one node. Only the first one is told about the others; these learn of each other
// through the cluster's gossip, so every node is then polled for the full count. timeoutMs applies
// to each node separately.
bool joinCluster(std::vector<TestServer> &nodes, int timeoutMs) {
    kelvoContext *first = nodes[0].connectTcp();
    for (size_t j = 1; j < nodes.size(); j++) {
        Reply r = command(first, {"CLUSTER", "MEET", "127.0.0.1", std::to_string(nodes[j].port())});
        if (!replyMatches(r.get(), "+OK\r\n")) {
            kelvoFree(first);
            return false;
        }
    }
    kelvoFree(first);
    std::string want = std::to_string(nodes.size());
    for (TestServer &n : nodes) {
        kelvoContext *c = n.connectTcp();
        /* Known, and no longer in handshake. */
        bool ok = waitUntil(
            [&] {
                return clusterInfoField(c, "cluster_known_nodes") == want &&
                       command(c, {"CLUSTER", "NODES"}).str().find("handshake") ==
                           std::string::npos;
            },
            timeoutMs);
        kelvoFree(c);
        if (!ok) return false;
    }
    return true;
}

std::vector<TestServer> startCluster(int masters, const ClusterOptions &opts) {
    std::vector<TestServer> nodes;
    for (int i = 0; i < masters; i++) {
        nodes.push_back(startClusterNode(opts));
        if (!nodes.back().running()) {
            ADD_FAILURE() << "cluster node " << i << " did not start";
            return nodes;
        }
    }
    for (int i = 0; i < masters; i++) {
        std::vector<std::string> argv = {"CLUSTER", "ADDSLOTS"};
        // The range stops before the next node's first slot, so consecutive nodes leave no gap and
        // share no slot.
        for (int s = clusterFirstSlot(i, masters); s < clusterFirstSlot(i + 1, masters); s++)
            argv.push_back(std::to_string(s));
        kelvoContext *c = nodes[i].connectTcp();
        Reply r = command(c, argv);
        kelvoFree(c);
        EXPECT_TRUE(replyMatches(r.get(), "+OK\r\n"));
    }
    EXPECT_TRUE(joinCluster(nodes, opts.timeoutMs)) << "the nodes did not all meet";
    // Each node judges the cluster by its own view, so one reporting ok says nothing about the
    // rest.
    for (TestServer &n : nodes)
        EXPECT_TRUE(waitForClusterState(n, "ok", opts.timeoutMs)) << "port " << n.port();
    return nodes;
}
