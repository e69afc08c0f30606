// veldrun at a real terminal: the interactive prompt driven through tmux. Keys are
// typed with send-keys; what ran is read from the --log file (everything printed,
// prompts included) and the screen; the history file is checked on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;
using veldtest::TempDir;

// Every wait on the program under test ends here at the latest.
constexpr std::chrono::seconds kDeadline{60};

std::string findInPath(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// One tmux server of its own (socket named after the test process), one window.
class Terminal {
  public:
    Terminal() : tmux_(findInPath("tmux")), socket_("veldtest-" + std::to_string(getpid())) {}
    ~Terminal() { tmux({"kill-server"}); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool available() const { return !tmux_.empty(); }

    RunResult tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-L", socket_, "-f", "/dev/null"});
        veldtest::RunOptions o;
        o.unsetEnv = {"TMUX"};
        return veldtest::run(tmux_, args, o);
    }
    // Starts a shell command line in a new 160x50 window.
    void start(const std::string& commandLine) const {
        RunResult r = tmux({"new-session", "-d", "-s", "t", "-x", "160", "-y", "50", commandLine});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void keys(const std::vector<std::string>& keys) const {
        std::vector<std::string> args{"send-keys", "-t", "t"};
        args.insert(args.end(), keys.begin(), keys.end());
        RunResult r = tmux(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Text typed as it is (no key names).
    void type(const std::string& text) const { keys({"-l", text}); }
    // The screen, blanks at line ends kept.
    std::string screen() const { return tmux({"capture-pane", "-p", "-N", "-t", "t"}).out; }

  private:
    std::string tmux_;
    std::string socket_;
};

// Polls until done() holds; false when the deadline passes first.
bool waitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

class TerminalE2E : public veldtest::LabTest {
  protected:
    void SetUp() override {
        if (!term_.available())
            GTEST_SKIP() << "tmux is not installed (scripts/deps lists it)";
        ASSERT_EQ(mkdir(home().c_str(), 0700), 0);
        RunResult r = initLab("demo");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::string home() const { return dir_.file("home"); }
    std::string log() const { return veldtest::readFile(dir_.file("veldrun.log")); }
    std::string historyFile() const { return home() + "/.veldrun_history"; }

    // veldrun in the window, with the lab, the test's own HOME and a log of everything
    // printed; its exit status lands in a file.
    void startVeldrun() {
        unlink(dir_.file("status").c_str());
        const std::string line = "cd " + quoted(dir_.path()) + " && env HOME=" + quoted(home()) +
                                 " TESSEL_LAB=" + quoted(lab()) + " " + quoted(veldtest::binPath("veldrun")) +
                                 " --log veldrun.log; echo $? > status";
        term_.start(line);
    }
    bool logHas(const std::string& text, size_t times = 1) const { return count(log(), text) >= times; }
    std::string exitStatus() const {
        std::string s;
        waitFor([&] {
            s = veldtest::readFile(dir_.file("status"));
            return !s.empty();
        });
        return s;
    }
    // Waits for the index question; returns the prompt that device 1 will have.
    std::string awaitIndexQuestion() {
        EXPECT_TRUE(waitFor([&] { return term_.screen().find(kQuestion) != std::string::npos; }))
            << term_.screen();
        std::smatch m;
        const std::string text = log();
        EXPECT_TRUE(std::regex_search(text, m, std::regex(R"(  1\) (\S+ \S+) )"))) << text;
        return m.size() > 1 ? m[1].str() + "> " : "?";
    }
    // Answers the index question with device 1 and returns the prompt of that device.
    std::string selectFirstDevice() {
        const std::string prompt = awaitIndexQuestion();
        term_.type("1");
        term_.keys({"Enter"});
        EXPECT_TRUE(waitFor([&] { return logHas(kQuestion + prompt); })) << log();
        return prompt;
    }

    static constexpr const char* kQuestion = "Enter the target index to connect with : ";
    Terminal term_;
};

const std::string kQuitHelp = "Quit Command:\nQuits the application.\nExample : quit\n";

TEST_F(TerminalE2E, EditingHistoryAndCompletionAtThePrompt) {
    startVeldrun();
    const std::string prompt = selectFirstDevice();

    // A typing error mended with the cursor keys: "help qit", two left, "u".
    term_.type("help qit");
    term_.keys({"Left", "Left"});
    term_.type("u");
    term_.keys({"Enter"});
    ASSERT_TRUE(waitFor([&] { return logHas(prompt + kQuitHelp + prompt); })) << log();

    // Up brings the last command back.
    term_.keys({"Up", "Enter"});
    ASSERT_TRUE(waitFor([&] { return count(log(), kQuitHelp) == 2; })) << log();

    // Tab completes the command word: "he" Tab "quit" is "help quit".
    term_.type("he");
    term_.keys({"Tab"});
    ASSERT_TRUE(waitFor([&] { return term_.screen().find(prompt + "help \n") != std::string::npos; }))
        << term_.screen();
    term_.type("quit");
    term_.keys({"Enter"});
    ASSERT_TRUE(waitFor([&] { return count(log(), kQuitHelp) == 3; })) << log();

    // Ctrl-R finds an older command by a part of it.
    term_.type("help list");
    term_.keys({"Enter"});
    ASSERT_TRUE(waitFor([&] { return logHas("List Command:"); })) << log();
    term_.keys({"C-r"});
    term_.type("qu");
    term_.keys({"Enter"});
    ASSERT_TRUE(waitFor([&] { return count(log(), kQuitHelp) == 4; })) << log();

    // End of input: a line end, exit status 0.
    term_.keys({"C-d"});
    EXPECT_EQ(exitStatus(), "0\n");
    const std::string text = log();
    EXPECT_EQ(text.substr(text.size() - prompt.size() - 1), prompt + "\n");
    EXPECT_EQ(count(text, "ERROR"), 0u) << text;

    // The history file: owner only; the command lines without repeats in a row, not
    // the answer to the index question.
    struct stat st {};
    ASSERT_EQ(stat(historyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(veldtest::lines(veldtest::readFile(historyFile())),
              (std::vector<std::string>{"_HiStOrY_V2_", "help\\040quit", "help\\040list", "help\\040quit"}));
}

TEST_F(TerminalE2E, HistoryComesBackInTheNextRun) {
    veldtest::writeFile(historyFile(), "_HiStOrY_V2_\nhelp\\040quit\nhelp\\040list\n");
    chmod(historyFile().c_str(), 0644);
    startVeldrun();
    const std::string prompt = selectFirstDevice();
    term_.keys({"Up", "Up"});
    ASSERT_TRUE(waitFor([&] { return term_.screen().find(prompt + "help quit\n") != std::string::npos; }))
        << term_.screen();
    term_.keys({"Enter"});
    ASSERT_TRUE(waitFor([&] { return logHas(prompt + kQuitHelp + prompt); })) << log();
    term_.type("quit");
    term_.keys({"Enter"});
    EXPECT_EQ(exitStatus(), "0\n");
    // Rewritten with the new line last, readable by the owner only.
    struct stat st {};
    ASSERT_EQ(stat(historyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(veldtest::lines(veldtest::readFile(historyFile())),
              (std::vector<std::string>{"_HiStOrY_V2_", "help\\040quit", "help\\040list", "help\\040quit",
                                        "quit"}));
}

TEST_F(TerminalE2E, ValuePromptsReadThroughTheEditor) {
    // The answer to the index question is edited like a command line: "12x" and two
    // backspaces answer 1. The log holds the question once and no error.
    startVeldrun();
    const std::string prompt = awaitIndexQuestion();
    term_.type("12x");
    term_.keys({"BSpace", "BSpace", "Enter"});
    ASSERT_TRUE(waitFor([&] { return logHas(kQuestion + prompt); })) << log();
    EXPECT_EQ(count(log(), kQuestion), 1u) << log();
    EXPECT_EQ(count(log(), "ERROR"), 0u) << log();
    term_.keys({"C-d"});
    EXPECT_EQ(exitStatus(), "0\n");
    // Answers are not command lines: nothing to keep.
    struct stat st {};
    EXPECT_NE(stat(historyFile().c_str(), &st), 0);
}

TEST_F(TerminalE2E, ProgressIsOneRedrawnLinePerPhaseOnATerminal) {
    // A one-line download at a terminal: each phase's progress is redrawn in place,
    // so the screen holds one line per phase, with its percentage, where a pipe
    // gets one line per 10 %.
    const std::string fw = dir_.file("fw.bin");
    RunResult made = veldlab({"make-firmware", "orrin", fw, "--fw-version", "1.2.5.0", "--size", "0x40000"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    unlink(dir_.file("status").c_str());
    term_.start("cd " + quoted(dir_.path()) + " && env TESSEL_LAB=" + quoted(lab()) + " " +
                quoted(veldtest::binPath("veldrun")) + " -i 1 dl -f fw.bin -r 1 -s -full; echo $? > status; sleep 60");
    EXPECT_EQ(exitStatus(), "0\n");
    const std::string screen = term_.screen();
    EXPECT_GE(count(screen, "Post validation of the image is successful."), 1u) << screen;
    // The body and then the header page: two phases of writing, one read-back
    // (the body's, before the header page is written; the post-validation then
    // reads only the header page).
    EXPECT_EQ(count(screen, "CS0 Write starting address: "), 2u) << screen;
    EXPECT_EQ(count(screen, "Verifying "), 1u) << screen;
    EXPECT_GE(count(screen, "Verifying 263040 of 263040 bytes... 100%"), 1u) << screen;
    EXPECT_TRUE(std::regex_search(screen, std::regex(R"(CS0 Write starting address: 0x[0-9A-F]+\.\.\. 99% \()")))
        << screen;
}

TEST_F(TerminalE2E, MarginingAtATerminalShowsTheLaneAndLeavesOnlyTheResults) {
    // While lanes are margined one redrawn line names the lane; it is blanked
    // before the results print, so the screen holds the results as a pipe gets them.
    unlink(dir_.file("status").c_str());
    const std::string command = quoted(veldtest::binPath("veldrun")) + " -i 1 lm -port 16 -ln 0-3";
    term_.start("cd " + quoted(dir_.path()) + " && export TESSEL_LAB=" + quoted(lab()) + " && " + command +
                "; echo $? > status; " + command + " > piped.txt; sleep 60");
    EXPECT_EQ(exitStatus(), "0\n");
    ASSERT_TRUE(waitFor([&] { return !veldtest::readFile(dir_.file("piped.txt")).empty(); }));
    const std::string screen = term_.screen();
    EXPECT_EQ(count(screen, "Margining lane"), 0u) << screen;
    EXPECT_EQ(count(screen, "Time Margining Right completed at Step : "), 4u) << screen;
    const std::string piped = veldtest::readFile(dir_.file("piped.txt"));
    EXPECT_EQ(count(piped, "Margining lane"), 0u) << piped;
    EXPECT_EQ(piped.find('\x1b'), std::string::npos) << piped;
}

// Piped input reads as before: no editor, no history file.
TEST(PipedInput, KeepsNoHistory) {
    TempDir dir;
    veldtest::RunOptions o;
    o.stdinText = "help quit\n";
    o.env = {{"HOME", dir.path()}};
    o.unsetEnv = {"TESSEL_LAB"};
    RunResult r = veldtest::run(veldtest::binPath("veldrun"), {}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(kQuitHelp + "veldrun> \n"), std::string::npos) << r.out;
    struct stat st {};
    EXPECT_NE(stat((dir.path() + "/.veldrun_history").c_str(), &st), 0);
}

} // namespace
