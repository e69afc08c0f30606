// The xmltobin, bintoxml and xmltoxml commands: options, help pages and the
// calls into the conversions. They need no device.
#include "xmltools/commands.h"

#include <cstring>
#include <string>

#include "cli/output.h"
#include "xmltools/xmltools.h"

namespace {

// The parse state of one option word: whether it takes a file name, whether it has appeared, and
// the file name that followed it. The value stays null for flags and for options that were not
// given.
struct XmlOption {
    const char* word;
    bool isFile; // takes a file name; otherwise a flag
    bool seen;
    const char* value;
};

// Rows past this count are not copied by the XmlOptions constructor. The largest table below has
// six words before its terminator.
constexpr size_t kMaxXmlOptions = 8;

// The parse state of a command's option list: one XmlOption per word, in list order.
struct XmlOptions {
    XmlOption rows[kMaxXmlOptions];
    size_t count = 0;
    const CommandOption* table;
    // Copies the table up to its null-word terminator, in table order. Any type other than
    // OPT_FLAG counts as an option that takes a file name.
    explicit XmlOptions(const CommandOption* list) : table(list) {
        for (; list->word != nullptr && count < kMaxXmlOptions; ++list)
            rows[count++] = {list->word, list->type != OPT_FLAG, false, nullptr};
    }
    // The state of a word of the table; a word that is not in it aborts.
    const XmlOption& get(const char* word) const {
        // cliOptionRow returns a row of the table itself, so its distance from the table start is
        // also the index of the matching XmlOption, because the constructor copied in the same
        // order.
        const CommandOption& row = cliOptionRow(table, word);
        return rows[&row - table];
    }
};

// Option rules shared by the three XML commands. Returns 0 or the failure result.
int parseXmlOptions(ArgWord argWord, char** words, XmlOption* options, size_t count) {
    // Word 0 is skipped by the loop below, so n <= 1 means no option was given at all.
    const uint32_t n = argWordCount(argWord);
    if (n <= 1) {
        cliError("Invalid command syntax or unknown argument(s) specified.");
        return CLI_SYNTAX;
    }
    for (uint32_t i = 1; i < n; ++i) {
        XmlOption* opt = nullptr;
        for (size_t k = 0; k < count; ++k) {
            if (std::strcmp(words[i], options[k].word) == 0) {
                opt = &options[k];
            }
        }
        // A word that matches no table entry ends the parse at once; later words are not looked
        // at.
        if (opt == nullptr) {
            cliError("Unknown '%s' command line option specified.", words[i]);
            cliOptionRefused(words[i]);
            return CLI_OPT_UNKNOWN;
        }
        // A flag takes no value. Giving it a second time is refused rather than ignored.
        if (!opt->isFile) {
            if (opt->seen) {
                cliError("Option '%s' is already specified", opt->word);
                return CLI_OPT_VALUE_ERROR;
            }
            opt->seen = true;
            continue;
        }
        if (opt->seen) {
            cliError("Option '%s' is already specified.", opt->word);
            return CLI_OPT_VALUE_ERROR;
        }
        // A file option as the last word has no name, so "xmltobin -x" (n = 2, i = 1) fails here.
        if (i + 1 >= n) {
            cliError("Invalid option value. Option '%s' must require valid file name.", opt->word);
            return CLI_OPT_VALUE_ERROR;
        }
        // A following word that begins with '-' is not taken as a name, so "-x -o out.bin" reports
        // -x as missing its file instead of reading "-o" as the file name.
        if (words[i + 1][0] == '-') {
            cliError("Invalid option value. Option '%s' must require a valid file name.", opt->word);
            return CLI_OPT_VALUE_ERROR;
        }
        opt->seen = true;
        // The pre-increment consumes the name, so the loop goes on with the word after it.
        opt->value = words[++i];
    }
    return 0;
}

void helpPointer(const char* command) {
    cliPrintLine("Use 'help %s' to display the detailed help menu.", command);
}

} // namespace

const char kSchemaText[] = "schema file; without it the XML's schema reference is used";
const char kDebugText[] = "debug output of the conversion";

// Each table ends with a null-word row, which is where XmlOptions stops copying. The order of the
// rows does not matter to lookups, since get() finds rows by word.
const CommandOption g_xmltobinOptions[] = {
    {"-x", OPT_STRING, "the input (template) XML file"},
    {"-o", OPT_STRING, "the output binary file"},
    {"-s", OPT_STRING, kSchemaText},
    {"-u", OPT_FLAG, "only the unit-specific pages (expanders)"},
    {"-g", OPT_FLAG, "only the pages that are not unit-specific (expanders)"},
    {"-internal-debug", OPT_FLAG, kDebugText},
    {nullptr, 0, nullptr},
};
const CommandOption g_bintoxmlOptions[] = {
    {"-x", OPT_STRING, "the template XML file"}, {"-b", OPT_STRING, "the input binary file"},
    {"-o", OPT_STRING, "the output XML file"},   {"-s", OPT_STRING, kSchemaText},
    {"-internal-debug", OPT_FLAG, kDebugText},   {nullptr, 0, nullptr},
};
const CommandOption g_xmltoxmlOptions[] = {
    {"-x", OPT_STRING, "the template XML file with query tags"},
    {"-o", OPT_STRING, "the output XML file"},
    {"-s", OPT_STRING, kSchemaText},
    {"-internal-debug", OPT_FLAG, kDebugText},
    {nullptr, 0, nullptr},
};

// Parses first, then checks option combinations and mandatory options, then converts. A missing -s
// leaves its value null, which the conversion takes to mean the XML's own schema reference.
int xmltobinExecute(ArgWord argWord, char** words) {
    XmlOptions opts(g_xmltobinOptions);
    int rc = parseXmlOptions(argWord, words, opts.rows, opts.count);
    // Check-only mode stops only after a successful parse. A failed parse still reports its error
    // and prints the help pointer.
    if (rc == 0 && cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    if (rc != 0) {
        helpPointer("xmltobin");
        return rc;
    }
    // Giving both -u and -g is refused. Giving neither keeps every page, because the conversion
    // filters pages only when exactly one of them is set.
    if (opts.get("-u").seen && opts.get("-g").seen) {
        cliError("Unit & Generic can not be specified together.");
        return CLI_SYNTAX;
    }
    if (!opts.get("-x").seen) {
        cliError("Template/Input XML file name is mandatory.");
        return CLI_SYNTAX;
    }
    if (!opts.get("-o").seen) {
        cliError("Output binary file name is mandatory.");
        return CLI_SYNTAX;
    }
    XmlToBinOptions o;
    o.unitOnly = opts.get("-u").seen;
    o.genericOnly = opts.get("-g").seen;
    o.internalDebug = opts.get("-internal-debug").seen;
    // The options are passed by address; -s may be null here.
    if (xmltoolsXmlToBin(opts.get("-x").value, opts.get("-s").value, opts.get("-o").value, &o) != 0) {
        cliError("Failed to create the binary output.");
        return CLI_FAILED;
    }
    return CLI_OK;
}

// Same parse and check-only order as xmltobinExecute; all three files are required, and -s stays
// optional.
int bintoxmlExecute(ArgWord argWord, char** words) {
    XmlOptions opts(g_bintoxmlOptions);
    int rc = parseXmlOptions(argWord, words, opts.rows, opts.count);
    if (rc == 0 && cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    if (rc != 0) {
        helpPointer("bintoxml");
        return rc;
    }
    if (!opts.get("-x").seen || !opts.get("-b").seen || !opts.get("-o").seen) {
        cliError("'-x', '-b' and '-o' options are mandatory.");
        return CLI_SYNTAX;
    }
    if (xmltoolsBinToXml(opts.get("-x").value, opts.get("-s").value, opts.get("-b").value,
                         opts.get("-o").value, opts.get("-internal-debug").seen) != 0) {
        cliError("Failed to create the output XML file '%s'.", opts.get("-o").value);
        return CLI_FAILED;
    }
    return CLI_OK;
}

// Only -x and -o are required. The conversion asks for QUERY values and writes the result, with no
// binary involved.
int xmltoxmlExecute(ArgWord argWord, char** words) {
    XmlOptions opts(g_xmltoxmlOptions);
    int rc = parseXmlOptions(argWord, words, opts.rows, opts.count);
    if (rc == 0 && cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    if (rc != 0) {
        helpPointer("xmltoxml");
        return rc;
    }
    if (!opts.get("-x").seen || !opts.get("-o").seen) {
        cliError("'-x', and '-o' options are mandatory.");
        return CLI_SYNTAX;
    }
    if (xmltoolsXmlToXml(opts.get("-x").value, opts.get("-s").value, opts.get("-o").value,
                         opts.get("-internal-debug").seen) != 0) {
        cliError("Failed to create the output XML file.");
        return CLI_FAILED;
    }
    // The only one of the three executors that prints a success line itself.
    cliPrintLine("Successfully created XML file %s", opts.get("-o").value);
    return CLI_OK;
}

// The help pages only print and always return 0.
int xmltobinHelp() {
    cliPrintLine("XML To Binary operations:");
    cliPrintLine("To convert template XML file to binary file,");
    cliPrintLine("xmltobin -x <input.xml> -o <output.bin> [-s <schema.xsd>] [-u | -g]");
    cliPrintLine("-x : Relative or absolute path of the XML file");
    cliPrintLine("-o : Output binary file name.");
    cliPrintLine("-s : Optional schema file name. If not specified, XML reference will be used");
    cliPrintLine("-u : Generate only unit specific pages");
    cliPrintLine("-g : Generate only Non-unit specific pages");
    cliPrintLine("NOTE: By default all pages will be generated similar to using both -u and -g.");
    cliPrintLine("      Options -u and -g are applicable only for expanders.");
    return 0;
}

int bintoxmlHelp() {
    cliPrintLine("Binary To XML operations:");
    cliPrintLine("To convert binary to XML,");
    cliPrintLine("bintoxml -x <template.xml> -b <input.bin> -o <output.xml> [-s <schema.xsd>]");
    cliPrintLine("-x : Relative or absolute path of the XML file");
    cliPrintLine("-b : Input binary file name.");
    cliPrintLine("-o : Output XML file.");
    cliPrintLine("-s : Optional schema file name. If not specified, XML reference will be used");
    return 0;
}

int xmltoxmlHelp() {
    cliPrintLine("Template XML To XML operations:");
    cliPrintLine("To process query tags and generate XML to XML,");
    cliPrintLine("xmltoxml -x <template.xml> -o <output.xml> [-s <schema.xsd>]");
    cliPrintLine("-x : Relative or absolute path of the XML file");
    cliPrintLine("-o : Output XML file.");
    cliPrintLine("-s : Optional schema file name. If not specified, XML reference will be used");
    return 0;
}
