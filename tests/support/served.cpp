/*
 * Starts veldlab serve-sdb as a child and takes the first line of its standard output as path().
 * When that line is empty, whatever the child wrote to standard error becomes error(). stop()
 * sends SIGTERM, reaps the child and keeps the status, so later calls and the destructor return
 * the same value.
 */
#include "tests/support/served.h"

#include "tests/support/run.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace veldtest {

namespace {

// Reads from fd until a newline or end of file, at most 10 s.
std::string readLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // After 10 s of silence, or at end of file, the text read so far is returned, possibly
        // empty, and the constructor then treats the start as failed.
        if (poll(&p, 1, 10000) <= 0)
            return line;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0 || c == '\n')
            return line;
        line += c;
    }
}

} // namespace

ServedSdb::ServedSdb(const std::string& lab, const std::string& device, const std::string& tracePath) {
    int out[2], err[2];
    // A failed pipe leaves pid_ at -1 and path_ empty, so ok() is false and stop() returns -1.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return;
    std::string program = binPath("veldlab");
    std::vector<std::string> args = {program, "serve-sdb", lab, device};
    if (!tracePath.empty()) {
        args.push_back("--trace");
        args.push_back(tracePath);
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    path_ = readLine(out[0]);
    close(out[0]);
    if (path_.empty()) {
        char buf[512];
        ssize_t n;
        // This read returns end of file only once every holder of the stderr write end has closed
        // it.
        while ((n = read(err[0], buf, sizeof buf)) > 0)
            error_.append(buf, size_t(n));
    }
    close(err[0]);
}

ServedSdb::~ServedSdb() {
    stop();
}

int ServedSdb::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int st = 0;
        // waitpid is retried only when a signal interrupts it.
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
    }
    return status_;
}

} // namespace veldtest
