// veld-docgen: writes, at build time, the documentation that lists commands and
// options, from the very tables the programs use, so it cannot drift from them:
//
//   veld-docgen completion OUT                  bash completion for veldrun and veldlab
//   veld-docgen man veldrun|veldlab TEMPLATE OUT the manual page source (Markdown) with
//                                                the generated parts filled in
//   veld-docgen fix-man PAGE                     hyphenation and justification off in
//                                                the man page lowdown made of it
//
// A template line "@COMMANDS@" becomes the list of commands, "@FAULTS@" (veldlab) the
// faults of each lab device type; "@VERSION@" anywhere becomes the program version.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/module.h"
#include "lab/lab.h"
#include "shell/cli.h"
#include "shell/registry.h"
#include "tools/veldlab/commands.h"

namespace {

// ---------------------------------------------------------------------------
// The tables, gathered
// ---------------------------------------------------------------------------

struct OptionWord {
    std::string word;
    int type;
    std::string description;
};

// One command word with the options of every table row that carries it.
struct Command {
    std::string name;
    std::string description;
    std::vector<OptionWord> options;
};

void addRow(const CommandEntry& row, std::vector<Command>* commands) {
    Command* c = nullptr;
    for (Command& existing : *commands) {
        if (existing.name == row.name)
            c = &existing;
    }
    if (c == nullptr) {
        commands->push_back({row.name, row.description != nullptr ? row.description : "", {}});
        c = &commands->back();
    }
    for (const CommandOption* o = row.options; o != nullptr && o->word != nullptr; ++o) {
        bool known = false;
        for (OptionWord& w : c->options) {
            if (w.word == o->word) {
                known = true;
                if (w.type == OPT_FLAG)
                    w.type = o->type; // takes a value in some table: offer values
            }
        }
        if (!known)
            c->options.push_back({o->word, o->type, o->description != nullptr ? o->description : ""});
    }
}

// Rows the dispatcher finds and the listings show.
void addTable(const CommandEntry* table, std::vector<Command>* commands) {
    for (const CommandEntry* row = table; row != nullptr && row->name != nullptr; ++row) {
        if (row->help == nullptr || row->execute == nullptr)
            break;
        if (row->listed != 0)
            addRow(*row, commands);
    }
}

// Every command of veldrun: the global table, then every device table of every module.
std::vector<Command> allCommands() {
    std::vector<Command> commands;
    addTable(cliGlobalCommands(), &commands);
    for (uint32_t g = 0; g < cliHelpGroupCount(); ++g)
        addTable(cliHelpGroupAt(g)->table, &commands);
    for (uint32_t m = 0; m < cliModuleCount(); ++m) {
        for (const FamilyDescriptor* f = cliModuleAt(m)->families; f != nullptr && f->family != 0; ++f)
            addTable(f->table, &commands);
    }
    return commands;
}

bool takesText(int type) {
    return type == OPT_STRING || type == OPT_OPT_STRING;
}

std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// A word as a bash case pattern: quoted, so '-?' matches itself only.
std::string pattern(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "'" : "|'") + w + "'";
    return out;
}

// ---------------------------------------------------------------------------
// Bash completion
// ---------------------------------------------------------------------------

std::string completionScript() {
    const std::vector<Command> commands = allCommands();
    std::vector<std::string> commandWords, optionWords, fileOptions, portOptions, otherValueOptions;
    for (const Command& c : commands)
        commandWords.push_back(c.name);
    for (uint32_t i = 0; i < cliOptionCount(); ++i) {
        const CliOptionInfo o = cliOptionAt(i);
        optionWords.push_back(o.word);
        if (o.value == nullptr)
            continue;
        if (std::strcmp(o.value, "file") == 0)
            fileOptions.push_back(o.word);
        else if (std::strcmp(o.value, "port") == 0)
            portOptions.push_back(o.word);
        else
            otherValueOptions.push_back(o.word);
    }
    std::vector<std::string> valueOptions = fileOptions;
    valueOptions.insert(valueOptions.end(), portOptions.begin(), portOptions.end());
    valueOptions.insert(valueOptions.end(), otherValueOptions.begin(), otherValueOptions.end());

    std::ostringstream s;
    s << "# bash completion for veldrun and veldlab.\n"
         "# Made at build time from the programs' command and option tables; do not edit.\n"
         "\n"
         "_veld_words() { mapfile -t COMPREPLY < <(compgen -W \"$1\" -- \"$2\"); }\n"
         "_veld_files() {\n"
         "    compopt -o filenames 2>/dev/null\n"
         "    mapfile -t COMPREPLY < <(compgen -f -- \"$1\")\n"
         "}\n"
         "\n"
         "_veldrun() {\n"
         "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
         "    local commands=\""
      << join(commandWords)
      << "\"\n"
         "    local options=\""
      << join(optionWords)
      << "\"\n"
         "    local i word cmd='' at=0 skip=0\n"
         "    # The command word: the first word that is neither an option nor an option's value.\n"
         "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "        word=${COMP_WORDS[i]}\n"
         "        if ((skip)); then skip=0; continue; fi\n"
         "        case $word in\n"
         "            "
      << pattern(valueOptions)
      << ") skip=1 ;;\n"
         "            -*) ;;\n"
         "            *) cmd=$word; at=$i; break ;;\n"
         "        esac\n"
         "    done\n"
         "    if [[ -z $cmd ]]; then\n"
         "        case $prev in\n"
         "            "
      << pattern(fileOptions) << ") _veld_files \"$cur\"; return ;;\n";
    if (!portOptions.empty())
        s << "            " << pattern(portOptions) << ") _veld_files \"${cur:-/dev/tty}\"; return ;;\n";
    if (!otherValueOptions.empty())
        s << "            " << pattern(otherValueOptions) << ") return ;;\n";
    s << "        esac\n"
         "        if [[ $cur == -* ]]; then _veld_words \"$options\" \"$cur\"; else _veld_words "
         "\"$commands\" "
         "\"$cur\"; fi\n"
         "        return\n"
         "    fi\n"
         "    local opts='' fileopts='' valueopts=''\n"
         "    case $cmd in\n";
    for (const Command& c : commands) {
        if (c.name == "help") {
            s << "        'help') ((COMP_CWORD == at + 1)) && _veld_words \"$commands\" \"$cur\"; return "
                 ";;\n";
            continue;
        }
        if (c.options.empty())
            continue;
        std::vector<std::string> words, files, values;
        for (const OptionWord& o : c.options) {
            words.push_back(o.word);
            if (takesText(o.type))
                files.push_back(o.word);
            else if (o.type != OPT_FLAG)
                values.push_back(o.word);
        }
        s << "        '" << c.name << "') opts=\"" << join(words) << "\"; fileopts=\"" << join(files)
          << "\"; valueopts=\"" << join(values) << "\" ;;\n";
    }
    s << "        *) return ;;\n"
         "    esac\n"
         "    if [[ \" $fileopts \" == *\" $prev \"* ]]; then _veld_files \"$cur\"; return; fi\n"
         "    if [[ \" $valueopts \" == *\" $prev \"* ]]; then return; fi\n"
         "    _veld_words \"$opts\" \"$cur\"\n"
         "}\n"
         "complete -F _veldrun veldrun\n"
         "\n";

    // veldlab
    std::vector<std::string> labWords, labValueOptions;
    for (const veldlab::CommandInfo& c : veldlab::kCommands) {
        labWords.push_back(c.name);
        for (const veldlab::OptionInfo& o : c.options) {
            if (o.word != nullptr && o.value != nullptr)
                labValueOptions.push_back(o.word);
        }
    }
    std::vector<std::string> helpWords(std::begin(veldlab::kHelpOptions), std::end(veldlab::kHelpOptions));
    std::vector<std::string> faults;
    for (const lab::DeviceType* t : lab::deviceTypes()) {
        for (const lab::FaultInfo& f : t->faults) {
            bool known = false;
            for (const std::string& k : faults)
                known = known || k == f.name;
            if (!known)
                faults.push_back(f.name);
        }
    }
    std::vector<std::string> topWords = labWords;
    topWords.insert(topWords.end(), helpWords.begin(), helpWords.end());
    topWords.push_back(veldlab::kVersionOption);
    s << "_veldlab() {\n"
         "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
         "    if ((COMP_CWORD == 1)); then _veld_words \""
      << join(topWords)
      << "\" \"$cur\"; return; fi\n"
         "    local cmd=${COMP_WORDS[1]} opts='' i n=0\n"
         "    case $prev in\n"
         "        '--profile')\n"
         "            # The profiles veldlab itself finds, as its help page lists them.\n"
         "            local names\n"
         "            names=$(\"${COMP_WORDS[0]}\" init --help 2>/dev/null | sed -n 's/^Profiles: //p')\n"
         "            if [[ $cur == */* ]]; then _veld_files \"$cur\"; else _veld_words \"$names\" \"$cur\"; "
         "fi\n"
         "            return ;;\n"
         "    esac\n"
         "    case $cmd in\n";
    for (const veldlab::CommandInfo& c : veldlab::kCommands) {
        std::vector<std::string> words;
        for (const veldlab::OptionInfo& o : c.options) {
            if (o.word != nullptr)
                words.push_back(o.word);
        }
        words.insert(words.end(), helpWords.begin(), helpWords.end());
        s << "        '" << c.name << "') opts=\"" << join(words) << "\" ;;\n";
    }
    s << "        *) return ;;\n"
         "    esac\n"
         "    if [[ $cur == -* ]]; then _veld_words \"$opts\" \"$cur\"; return; fi\n"
         "    # Which argument this is: words that are not options or their values.\n"
         "    for ((i = 2; i < COMP_CWORD; i++)); do\n"
         "        case ${COMP_WORDS[i]} in\n";
    if (!labValueOptions.empty())
        s << "            " << pattern(labValueOptions) << ") ((i++)) ;;\n";
    s << "            -*) ;;\n"
         "            *) ((n++)) ;;\n"
         "        esac\n"
         "    done\n"
         "    if ((n == 0)); then\n"
         "        compopt -o filenames 2>/dev/null\n"
         "        mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n"
         "    elif [[ $cmd == fault ]] && ((n == 2)); then\n"
         "        _veld_words \""
      << join(faults)
      << "\" \"$cur\"\n"
         "    fi\n"
         "}\n"
         "complete -F _veldlab veldlab\n";
    return s.str();
}

// ---------------------------------------------------------------------------
// Manual pages
// ---------------------------------------------------------------------------

// Text for Markdown: the characters that would start markup are escaped.
std::string md(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::strchr("\\`*_[]<>#|~", c) != nullptr)
            out += '\\';
        out += c;
    }
    return out;
}

std::string optionSynopsis(const OptionWord& o) {
    std::string text = "**" + md(o.word) + "**";
    if (o.type == OPT_FLAG)
        return text;
    if (o.type == OPT_OPT_STRING || o.type == OPT_OPT_DEC32)
        return text + " [*value*]";
    return text + " *value*";
}

// One definition per command: the word, its options, its one-line description, then
// each option with the description its table row gives.
void commandList(const CommandEntry* table, std::ostringstream* s) {
    std::vector<Command> commands;
    addTable(table, &commands);
    for (const Command& c : commands) {
        *s << "**" << md(c.name) << "**";
        for (const OptionWord& o : c.options)
            *s << " [" << optionSynopsis(o) << "]";
        if (c.name == "help")
            *s << " [*command*]";
        *s << "\n:   " << md(c.description) << ".\n\n";
        for (const OptionWord& o : c.options)
            *s << "    " << optionSynopsis(o) << ": " << md(o.description) << ".\n\n";
    }
}

std::string veldrunCommands() {
    std::ostringstream s;
    s << "Commands that need no device:\n\n";
    commandList(cliGlobalCommands(), &s);
    for (uint32_t g = 0; g < cliHelpGroupCount(); ++g) {
        const HelpGroup* group = cliHelpGroupAt(g);
        if (group->table == cliGlobalCommands() || group->table == nullptr || group->table->name == nullptr)
            continue;
        s << "Commands of " << md(group->platformTitle);
        if (group->interfaceTitle != nullptr)
            s << " (" << md(group->interfaceTitle) << ")";
        s << ":\n\n";
        commandList(group->table, &s);
    }
    return s.str();
}

std::string veldlabCommands() {
    std::ostringstream s;
    for (const veldlab::CommandInfo& c : veldlab::kCommands) {
        s << "**" << md(c.name) << "** " << md(c.arguments) << "\n:   " << md(c.summary) << ".\n\n";
    }
    return s.str();
}

std::string veldlabFaults() {
    std::ostringstream s;
    for (const lab::DeviceType* t : lab::deviceTypes()) {
        if (t->faults.empty())
            continue;
        s << "Device type **" << md(t->type) << "**:\n\n";
        for (const lab::FaultInfo& f : t->faults)
            s << "**" << md(f.name) << "**\n:   " << md(f.help) << "\n\n";
    }
    return s.str();
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

int fillTemplate(const std::string& program, const std::string& templatePath, std::string* out) {
    std::ifstream in(templatePath);
    if (!in) {
        fprintf(stderr, "veld-docgen: cannot read %s\n", templatePath.c_str());
        return 1;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line == "@COMMANDS@")
            *out += program == "veldrun" ? veldrunCommands() : veldlabCommands();
        else if (line == "@FAULTS@")
            *out += veldlabFaults();
        else
            *out += replaceAll(line, "@VERSION@", kVeldrunVersion) + "\n";
    }
    return 0;
}

int writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        fprintf(stderr, "veld-docgen: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

} // namespace

// The page lowdown made, with hyphenation and justification off: option words such as
// --debug must not be split or spread across a line.
int fixManPage(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "veld-docgen: cannot read %s\n", path.c_str());
        return 1;
    }
    std::string text, line;
    while (std::getline(in, line)) {
        text += line + "\n";
        if (line.rfind(".TH ", 0) == 0)
            text += ".nh\n.ad l\n";
    }
    return writeFile(path, text);
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "completion") == 0)
        return writeFile(argv[2], completionScript());
    if (argc == 5 && std::strcmp(argv[1], "man") == 0) {
        std::string text;
        if (fillTemplate(argv[2], argv[3], &text) != 0)
            return 1;
        return writeFile(argv[4], text);
    }
    if (argc == 3 && std::strcmp(argv[1], "fix-man") == 0)
        return fixManPage(argv[2]);
    fprintf(stderr, "usage: veld-docgen completion OUT\n"
                    "       veld-docgen fix-man PAGE\n"
                    "       veld-docgen man veldrun|veldlab TEMPLATE OUT\n");
    return 2;
}
