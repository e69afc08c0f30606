/*
 * Runs a function in a forked child with stdin read from a temporary file of given text, stdout
 * sent to another file and, optionally, another working directory. The parent waits, then returns
 * the exit status, the captured output and the string the function returned, which the child saves
 * to a report file. Exit codes 90, 91 and 92 mark a failed chdir, stdin or stdout setup, and 100
 * marks a function that returned. parseJsonFile hands a file to python3, which parses it as strict
 * UTF-8 JSON and writes it back with sorted keys, or reports the error text.
 */
#include "tests/unit/cli/child.h"

#include "tests/support/run.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace clibasetest {

ChildResult runInChild(const std::function<std::string()>& fn, const std::string& stdinText,
                       const std::string& cwd) {
    veldtest::TempDir io;
    const std::string inPath = io.file("stdin");
    const std::string outPath = io.file("stdout");
    const std::string reportPath = io.file("report");
    veldtest::writeFile(inPath, stdinText);

    // Buffered output is flushed before forking so that it is not written twice, once by each
    // process.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            // _exit leaves without running exit handlers or flushing the stdio buffers inherited
            // from the parent.
            _exit(90);
        }
        if (freopen(inPath.c_str(), "r", stdin) == nullptr) {
            _exit(91);
        }
        // Redirecting file descriptor 1 sends both the stdout stream and raw writes to the capture
        // file.
        int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0) {
            _exit(92);
        }
        close(fd);
        std::string report = fn();
        // stdout must be flushed here because _exit will not flush it.
        fflush(stdout);
        FILE* file = fopen(reportPath.c_str(), "wb");
        if (file != nullptr) {
            fwrite(report.data(), 1, report.size(), file);
            fclose(file);
        }
        // If fn exits or is killed instead of returning, the status shows that code or the signal.
        _exit(100);
    }
    ChildResult result;
    int status = 0;
    // A failed fork or wait leaves the result's default status. A signal is reported as 128 plus
    // its number.
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Both files are read whatever the status, so a failed child still returns any partial output.
    result.out = veldtest::readFile(outPath);
    result.report = veldtest::readFile(reportPath);
    return result;
}

std::string parseJsonFile(const std::string& path, bool* ok) {
    static const char* kScript = "import json, sys\n"
                                 "with open(sys.argv[1], encoding='utf-8', errors='strict') as f:\n"
                                 "    doc = json.load(f)\n"
                                 "sys.stdout.write(json.dumps(doc, sort_keys=True))\n";
    // ok is true only when python3 exits with 0. The text returned is then the normalized JSON, or
    // python's stderr on failure.
    veldtest::RunResult r = veldtest::run("/usr/bin/python3", {"-c", kScript, path});
    *ok = r.status == 0;
    return *ok ? r.out : r.err;
}

} // namespace clibasetest
