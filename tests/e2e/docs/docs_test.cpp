// The bash completion script and the manual pages made at build time: every command
// and option of the programs' tables is completed by the script (run in bash the way
// bash-completion calls it) and named in the manual page, and the pages render with
// man without warnings.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/module.h"
#include "lab/lab.h"
#include "shell/cli.h"
#include "shell/registry.h"
#include "tests/support/run.h"
#include "tools/veldlab/commands.h"

namespace {

using veldtest::RunResult;

const std::string kDocDir = std::string(VELD_BUILD_DIR) + "/doc";
const std::string kCompletion = kDocDir + "/bash-completion/veldrun";

// Every listed command word of veldrun and the option words of every table row of it.
std::map<std::string, std::set<std::string>> veldrunCommands() {
    std::map<std::string, std::set<std::string>> commands;
    auto add = [&](const CommandEntry* table) {
        for (const CommandEntry* row = table; row != nullptr && row->name != nullptr; ++row) {
            if (row->help == nullptr || row->execute == nullptr)
                break;
            if (row->listed == 0)
                continue;
            auto& options = commands[row->name];
            for (const CommandOption* o = row->options; o != nullptr && o->word != nullptr; ++o)
                options.insert(o->word);
        }
    };
    add(cliGlobalCommands());
    for (uint32_t g = 0; g < cliHelpGroupCount(); ++g)
        add(cliHelpGroupAt(g)->table);
    for (uint32_t m = 0; m < cliModuleCount(); ++m) {
        for (const FamilyDescriptor* f = cliModuleAt(m)->families; f != nullptr && f->family != 0; ++f)
            add(f->table);
    }
    return commands;
}

std::set<std::string> words(const std::string& line) {
    std::set<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.insert(w);
    return out;
}

// Runs each query in one bash with the script loaded; a query is the words of a command
// line, the last one being completed. Returns one reply line per query.
std::vector<std::string> complete(const std::vector<std::vector<std::string>>& queries) {
    std::string script =
        "source '" + kCompletion +
        "'\n"
        "q() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); \"_$1\" 2>/dev/null;"
        " printf '%s\\n' \"${COMPREPLY[*]}\"; }\n";
    for (const auto& q : queries) {
        script += "q";
        for (const std::string& w : q)
            script += " '" + w + "'";
        script += "\n";
    }
    veldtest::TempDir dir;
    veldtest::RunOptions o;
    o.cwd = dir.path(); // file-name replies come from this empty folder
    o.stdinText = script;
    // The veldlab of this build answers the script's question for profile names.
    o.env = {{"PATH", std::string(VELD_BUILD_DIR) + "/bin:/usr/bin:/bin"}};
    o.unsetEnv = {"VELDLAB_PROFILES"};
    RunResult r = veldtest::run("/bin/bash", {"--norc", "--noprofile"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> replies = veldtest::lines(r.out);
    EXPECT_EQ(replies.size(), queries.size()) << r.out;
    replies.resize(queries.size());
    return replies;
}

TEST(CompletionScript, CompletesEveryVeldrunCommandAndOption) {
    const auto commands = veldrunCommands();
    ASSERT_FALSE(commands.empty());
    std::vector<std::vector<std::string>> queries{
        {"veldrun", ""}, {"veldrun", "-"}, {"veldrun", "-i", "1", ""}};
    for (const auto& [name, options] : commands)
        queries.push_back({"veldrun", "-i", "1", name, "-"});
    const std::vector<std::string> replies = complete(queries);

    std::set<std::string> allCommands;
    for (const auto& [name, options] : commands)
        allCommands.insert(name);
    EXPECT_EQ(words(replies[0]), allCommands);
    EXPECT_EQ(words(replies[2]), allCommands); // after a target option and its value
    std::set<std::string> allOptions;
    for (uint32_t i = 0; i < cliOptionCount(); ++i)
        allOptions.insert(cliOptionAt(i).word);
    EXPECT_EQ(words(replies[1]), allOptions);
    size_t at = 3;
    for (const auto& [name, options] : commands)
        EXPECT_EQ(words(replies[at++]), options) << name;
}

TEST(CompletionScript, ValuesAndHelp) {
    struct Case {
        std::vector<std::string> line;
        std::string reply;
    } cases[] = {
        {{"veldrun", "he"}, "help"},
        {{"veldrun", "help", "xmlto"}, "xmltobin xmltoxml"},
        {{"veldrun", "help", "list", ""}, ""},
        {{"veldrun", "xmltobin", "-x", "-"}, ""}, // a file name goes there (none here)
        {{"veldrun", "xmltobin", "-u", "-int"}, "-internal-debug"},
        {{"veldrun", "select", "-i", ""}, ""},             // an index: nothing to offer
        {{"veldrun", "--log", "x.log", "--li"}, "--list"}, // the log file is no command word
        {{"veldrun", "-wwid", "500605b000000001", "bin"}, "bintoxml"},
        {{"veldlab", "cl"}, "clear-faults"},
        {{"veldlab", "init", "-"}, "--profile --help -h"},
        {{"veldlab", "init", "lab", "--profile", "de"}, "demo"},
        {{"veldlab", "stats", "--"}, "--reset --help"},
    };
    std::vector<std::vector<std::string>> queries;
    for (const Case& c : cases)
        queries.push_back(c.line);
    const std::vector<std::string> replies = complete(queries);
    for (size_t i = 0; i < replies.size(); ++i) {
        std::string line;
        for (const std::string& w : cases[i].line)
            line += w + " ";
        EXPECT_EQ(replies[i], cases[i].reply) << line;
    }
}

TEST(CompletionScript, CompletesEveryVeldlabCommandOptionAndFault) {
    std::vector<std::vector<std::string>> queries{{"veldlab", ""}, {"veldlab", "fault", "lab", "dev", ""}};
    for (const veldlab::CommandInfo& c : veldlab::kCommands)
        queries.push_back({"veldlab", c.name, "-"});
    const std::vector<std::string> replies = complete(queries);

    std::set<std::string> top(std::begin(veldlab::kHelpOptions), std::end(veldlab::kHelpOptions));
    for (const veldlab::CommandInfo& c : veldlab::kCommands)
        top.insert(c.name);
    top.insert(veldlab::kVersionOption);
    EXPECT_EQ(words(replies[0]), top);
    std::set<std::string> faults;
    for (const lab::DeviceType* t : lab::deviceTypes()) {
        for (const lab::FaultInfo& f : t->faults)
            faults.insert(f.name);
    }
    EXPECT_FALSE(faults.empty());
    EXPECT_EQ(words(replies[1]), faults);
    size_t at = 2;
    for (const veldlab::CommandInfo& c : veldlab::kCommands) {
        std::set<std::string> want(std::begin(veldlab::kHelpOptions), std::end(veldlab::kHelpOptions));
        for (const veldlab::OptionInfo& o : c.options) {
            if (o.word != nullptr)
                want.insert(o.word);
        }
        EXPECT_EQ(words(replies[at++]), want) << c.name;
    }
}

// The table the completion and the manual page come from is the one veldlab runs:
// each row reaches the command of its name, whose help page shows the row's arguments.
TEST(CompletionScript, VeldlabTableMatchesItsCommands) {
    for (const veldlab::CommandInfo& c : veldlab::kCommands) {
        RunResult r = veldtest::run(veldtest::binPath("veldlab"), {c.name, "--help"});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(veldtest::lines(r.out).at(0), std::string("Usage: veldlab ") + c.name + " " + c.arguments);
    }
}

// True when text holds word as a whole word: not inside a longer option or word.
bool mentions(const std::string& text, const std::string& word) {
    auto partOfWord = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    };
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool startOk = at == 0 || !partOfWord(text[at - 1]);
        const bool endOk = at + word.size() == text.size() || !partOfWord(text[at + word.size()]);
        if (startOk && endOk)
            return true;
    }
    return false;
}

// Text with every run of blanks and line ends made one blank.
std::string collapsed(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (blank && (out.empty() || out.back() == ' '))
            continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// The page as man shows it at 80 columns; groff's warnings on stderr.
RunResult renderPage(const std::string& path) {
    veldtest::RunOptions o;
    o.env = {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}};
    return veldtest::run("/usr/bin/man", {"--warnings", "-l", path}, o);
}

TEST(ManualPages, RenderWithoutWarningsAndNameEveryCommandAndOption) {
    RunResult r = renderPage(kDocDir + "/man/veldrun.1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("VELDRUN(1)", 0), 0u) << r.out.substr(0, 200);
    for (uint32_t i = 0; i < cliOptionCount(); ++i)
        EXPECT_TRUE(mentions(r.out, cliOptionAt(i).word)) << cliOptionAt(i).word;
    for (const auto& [name, options] : veldrunCommands()) {
        EXPECT_TRUE(mentions(r.out, name)) << name;
        for (const std::string& o : options)
            EXPECT_TRUE(mentions(r.out, o)) << name << " " << o;
    }
    EXPECT_NE(r.out.find(kVeldrunVersion), std::string::npos);
    // Each option of each command is described with the text of its table row.
    const std::string page = collapsed(r.out);
    auto described = [&](const CommandEntry* table) {
        for (const CommandEntry* row = table; row != nullptr && row->name != nullptr; ++row) {
            if (row->help == nullptr || row->execute == nullptr)
                break;
            if (row->listed == 0)
                continue;
            for (const CommandOption* o = row->options; o != nullptr && o->word != nullptr; ++o) {
                ASSERT_NE(o->description, nullptr) << row->name << " " << o->word;
                EXPECT_NE(page.find(collapsed(o->description)), std::string::npos)
                    << row->name << " " << o->word << ": " << o->description;
            }
        }
    };
    for (uint32_t g = 0; g < cliHelpGroupCount(); ++g)
        described(cliHelpGroupAt(g)->table);

    r = renderPage(kDocDir + "/man/veldlab.1.gz");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("VELDLAB(1)", 0), 0u) << r.out.substr(0, 200);
    for (const veldlab::CommandInfo& c : veldlab::kCommands) {
        EXPECT_TRUE(mentions(r.out, c.name)) << c.name;
        for (const veldlab::OptionInfo& o : c.options) {
            if (o.word != nullptr) {
                EXPECT_TRUE(mentions(r.out, o.word)) << c.name << " " << o.word;
            }
        }
    }
    for (const lab::DeviceType* t : lab::deviceTypes()) {
        for (const lab::FaultInfo& f : t->faults)
            EXPECT_TRUE(mentions(r.out, f.name)) << f.name;
    }
}

} // namespace
