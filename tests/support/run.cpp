/*
 * Runs built programs as child processes and collects their output. run() builds the environment
 * and argv before fork and connects the child's standard streams to pipes. It then polls until
 * both output pipes reach end of file, feeding standard input without blocking, and finally reaps
 * the child. A veldrun run that exits 0 is then scanned for an ERROR line, which is reported as a
 * test failure. TempDir makes a unique directory with mkdtemp and deletes it, with everything in
 * it, on destruction.
 */
#include "tests/support/run.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace veldtest {

std::string binPath(const std::string& name) {
    return std::string(VELD_BUILD_DIR) + "/bin/" + name;
}
std::string srcPath(const std::string& rel) {
    return std::string(VELD_SOURCE_DIR) + "/" + rel;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // A final line with no line end is kept: "a\nb" gives {a, b}, "a\n" gives {a}, and "" gives
    // none.
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened reads as an empty string, with no error raised.
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

namespace {

// An ERROR line goes with a failed run: a one-line or batch run of veldrun that
// exits 0 after printing one reports a failure as success, and is reported as
// a test failure. Interactive sessions, which go on after a failed command,
// are not judged, nor is otc: a capture records the failures of its steps
// (their errors reach the console) and fails only when it cannot capture.
void checkErrorsMeanFailure(const std::string& program, const std::vector<std::string>& args,
                            const RunResult& r) {
    // Only runs of a program whose path ends in veldrun and that exited 0 are checked; a non-zero
    // status already reports the failure.
    if (r.status != 0 || program.size() < 7 || program.compare(program.size() - 7, 7, "veldrun") != 0)
        return;
    // A selector and its value with nothing after it (e.g. -i 1), like an empty argument list, is
    // skipped the same way as an interactive session.
    const bool selectorOnly =
        args.size() == 2 && (args[0] == "-i" || args[0] == "-pci" || args[0] == "-wwid" || args[0] == "-sdb");
    if (args.empty() || selectorOnly || std::find(args.begin(), args.end(), "--interactive") != args.end() ||
        std::find(args.begin(), args.end(), "otc") != args.end())
        return;
    // An ERROR line counts only at the start of a line: at offset 0, or just after a newline,
    // which start then steps past.
    const size_t at = r.out.rfind("ERROR: ", 0) == 0 ? 0 : r.out.find("\nERROR: ");
    if (at == std::string::npos)
        return;
    const size_t start = at == 0 ? 0 : at + 1;
    std::string words;
    for (const std::string& a : args)
        words += " " + a;
    // Only the first ERROR line is quoted; when no newline follows it, find returns npos and
    // substr takes the rest of the output.
    ADD_FAILURE() << "veldrun" << words << " exited 0 after an error line: "
                  << r.out.substr(start, r.out.find('\n', start) - start);
}

} // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe))
        throw std::runtime_error("pipe failed");

    // Build the environment before fork.
    std::map<std::string, std::string> envMap;
    // The parent's environment is copied into a sorted map, and entries without '=' are dropped.
    // unsetEnv is removed before env is applied, so a key in both lists ends up set.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& u : opts.unsetEnv)
        envMap.erase(u);
    for (const auto& [k, v] : opts.env)
        envMap[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : envMap)
        envStrings.push_back(k + "=" + v);
    // envp and argv hold pointers into envStrings and argStrings, so those vectors must not change
    // after this point.
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings;
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A caller's stdinFd takes the place of the input pipe. Then all six pipe ends are closed,
        // so the child keeps only descriptors 0 to 2.
        dup2(opts.stdinFd >= 0 ? opts.stdinFd : inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            close(fd);
        // Exit 126 reports a working directory that could not be entered, and 127 a program that
        // could not be executed.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
            _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    // With SIGPIPE ignored, a write to a child that closed its input fails with EPIPE instead of
    // ending the test process; this setting stays for the rest of the process.
    signal(SIGPIPE, SIG_IGN);

    RunResult r;
    size_t written = 0;
    int inFd = inPipe[1];
    // With no text, or with a caller's descriptor, the write end is closed at once, so a child
    // reading the pipe sees end of file immediately.
    if (opts.stdinText.empty() || opts.stdinFd >= 0) {
        close(inFd);
        inFd = -1;
    } else {
        // Non-blocking writes let the loop keep draining stdout and stderr while input is still
        // pending. Otherwise a child that fills its output pipe before reading all its input would
        // stall against a blocked parent.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen) {
        std::vector<pollfd> fds;
        if (outOpen)
            fds.push_back({outPipe[0], POLLIN, 0});
        if (errOpen)
            fds.push_back({errPipe[0], POLLIN, 0});
        if (inFd >= 0)
            fds.push_back({inFd, POLLOUT, 0});
        // The loop ends only when both output pipes have given end of file or an error. The input
        // pipe, once fully written or failed, is simply left out of the set.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (const auto& p : fds) {
            if (!p.revents)
                continue;
            if (p.fd == inFd) {
                ssize_t n = write(inFd, opts.stdinText.data() + written, opts.stdinText.size() - written);
                if (n > 0)
                    written += static_cast<size_t>(n);
                // EAGAIN means the pipe is full for now. Any other error, such as EPIPE from a
                // child that stopped reading, drops the rest of the input.
                if (n < 0 && errno != EAGAIN) {
                    close(inFd);
                    inFd = -1;
                } else if (written == opts.stdinText.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            ssize_t n = read(p.fd, buf, sizeof buf);
            // A read of 0 or an error ends that stream for the loop; a hang-up with no data left
            // also ends up here.
            if (n <= 0) {
                if (p.fd == outPipe[0])
                    outOpen = false;
                else
                    errOpen = false;
                continue;
            }
            (p.fd == outPipe[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
    }
    if (inFd >= 0)
        close(inFd);
    close(outPipe[0]);
    close(errPipe[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by signal 9 reports 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    checkErrorsMeanFailure(program, args, r);
    return r;
}

// An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so the template
// has to be a writable, NUL-terminated buffer.
TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/veldtest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // Removal errors go into ec and are ignored, so the destructor does not throw, even for a
    // directory that is already gone.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace veldtest
