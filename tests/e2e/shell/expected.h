// Texts the shell must print exactly, written out here independently of the code.
#pragma once

#include <string>
#include <vector>

namespace veldexpect {

// Seventy-nine hyphens: the rule printed above and below the banner's title line and under each
// command-set heading. The banner check in shell_e2e_test.cpp compares against it as well.
inline const std::string kDashes(79, '-');
// These are the target choices shared by every launch line of the usage page. The two literals
// join directly, and the space that ends the first keeps the pieces apart, so the text reads
// "...<bus:device:function:segment>] | [-wwid ...]".
inline const std::string kTarget =
    "[-sdb <COM Port>] | [-i <index of the target>] | [-pci <bus:device:function:segment>] "
    "| [-wwid <WWID in 0011223344556677 format>]";

// The usage page: 44 lines.
inline std::vector<std::string> usageLines() {
    // These are indents of four, eight and twelve spaces. Every indented entry also begins its own
    // text with one more space, so a first-level line such as " 1. Interactive Mode" starts with
    // five spaces in all.
    const std::string s4(4, ' '), s8(8, ' '), s12(12, ' ');
    // The page has 47 entries, one per printed line with blank lines included. The help-option
    // test checks that count against stdout, so adding or removing an entry changes that number
    // too.
    return {
        "veldrun - Help Option",
        "",
        "--help / -h Displays the following help page.",
        "",
        "Utility provides three modes of execution,",
        s4 + " 1. Interactive Mode",
        s8 + " To launch in interactive mode :",
        s12 + " <veldrun executable> " + kTarget,
        "",
        s8 + " After launching in interactive mode, execute 'help' command to",
        s8 + " display the list of available commands.",
        "",
        s4 + " 2. Oneline Mode",
        s8 + " To launch in Oneline mode :",
        s12 + " <veldrun executable> " + kTarget + " <command>",
        s8 + " To list available commands in Oneline mode : ",
        s12 + " <veldrun executable> " + kTarget + " help",
        "",
        s4 + " 3. Batch Mode",
        s8 + " To launch in batch mode :",
        s12 + " <veldrun executable> " + kTarget + " --batch <batch file>",
        "",
        s8 + " NOTE: Batch mode requires flat text file with utility supported commands.",
        s8 + " Commands have to be provided in ascii format with the valid parameters.",
        s8 + " Supported commands can be listed using One-Line mode or Interactive mode",
        s8 + " Upon failure of any commands, utility will exit with out continuing with other commands.",
        s8 + " -sdb is applicable for switch, -pci is applicable for Switch.",
        "",
        s4 + " 4. Commands List",
        s8 + " To list all supported commands or help for the given command:",
        s12 + " <veldrun executable> help [command]",
        "",
        s8 + " NOTE: Target interface is not required for this command.",
        s8 + " 'help' lists all supported commands from platform with interface will",
        s8 + " be displayed. Use help <command> for the details of specific command",
        s8 + " If the target is specified only platform specific commands will be displayed",
        s4 + " 5. JSON Output",
        s8 + " To list the output in JSON format:",
        s12 + " <veldrun executable> --json <json output filename> [command]",
        "",
        s8 + " NOTE: JSON Output will only be saved to the provided file.",
        "",
        "List available targets for Oneline or Batch mode",
        s4 + " <veldrun executable> --list",
        "",
        "Wait up to <seconds> for a device that another run is using",
        s4 + " <veldrun executable> -wait <seconds> " + kTarget + " <command>",
    };
}

// Turns a line list into the exact bytes the shell prints, so tests can compare whole outputs and
// not line vectors.
inline std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    // Every entry gets its own newline, the last one too. An empty list gives an empty string, and
    // a blank entry gives a lone "\n"; for example {"a", ""} becomes "a\n\n".
    for (const auto& l : lines)
        out += l + "\n";
    // The result ends with a newline whenever the list is not empty, matching how the shell
    // terminates its last printed line.
    return out;
}

// This is the full stdout expected for -h, --help and -?, and also the text the shell appends
// after many option errors.
inline std::string usageText() {
    // Built from usageLines() so the vector form and the text form can never disagree.
    return joinLines(usageLines());
}

// The grouped command listing with no device selected (one-line runs hide `select`).
inline std::vector<std::string> groupedListingLines(bool oneLine = false) {
    // The listing opens with a blank entry, so it starts with an empty line straight after the
    // banner. Each heading is followed by kDashes, and each set is separated from the next by a
    // blank entry.
    std::vector<std::string> lines = {
        "",
        "Commands sets - Generic/Offline",
        kDashes,
        "list       - Lists all the compatible devices",
        "select     - Select a device from the discovered list",
        "otc        - One time log capture for all the compatible devices",
        "xmltobin   - Converts XML image to binary",
        "bintoxml   - Converts binary image to XML",
        "xmltoxml   - Converts XML image to XML with new schema",
        "help       - Lists the available commands",
        "quit       - Quits from the application",
        "",
        "Commands for platform 'Halden Expanders' and interface 'SCSI Inband'",
        kDashes,
        "show       - Shows FW/Manufacturing/Temperature information",
        "reset      - Resets the target/counters/phy",
        "ul         - Uploads the image into file",
        "dl         - Downloads the image into Expander",
        "erase      - Erases the flash regions",
        "phy        - Shows phy related information",
        "fwtrace    - Prints the expander firmware trace contents",
        "fwlogs     - Prints the expander firmware health logs",
        "cfg        - Reads configuration pages",
        "cli        - Executes UART CLI command",
        "sasaddr    - Gets or sets the expander SAS address",
        "route      - Prints route table attributes",
        "mem        - Memory Read/Write",
        "",
        "Commands for platform 'Ostra Expanders' and interface 'SCSI Inband'",
        kDashes,
        "show       - Shows FW/Manufacturing/Temperature information",
        "ul         - Uploads the image into file",
        "dl         - Downloads the image into Expander",
        "erase      - Erases the flash regions",
        "fwtrace    - Prints the expander firmware trace contents",
        "fwlogs     - Prints the expander firmware health logs",
        "cfg        - Reads configuration pages",
        "cli        - Executes UART CLI command",
        "phy        - Phy operations",
        "route      - Route Table Information",
        "reset      - Resets the target/counters/phy",
        "sasaddr    - Gets or sets the expander SAS address",
        "",
        "Commands for platform 'KRV 70xxx/KRV 71xxx Switches' and interface 'SCSI Inband'",
        kDashes,
        "show       - Shows FW/Manufacturing information",
        "reset      - Performs various resets",
        "dl         - Downloads the Firmware/Flash image",
        "ul         - Uploads the Firmware/Flash images",
        "erase      - Erases the firmware/flash regions",
        "fwtrace    - Prints the switch firmware trace contents",
        "fwlogs     - Prints the switch firmware health logs",
        "cfg        - Reads configuration pages",
        "cli        - Executes UART CLI command",
        "mem        - Memory Read/Write",
        "port       - PCIe Port properties",
        "counters   - Error Counters",
        "ltssm      - Ltssm operations",
        "pcicfg     - PCIe Configuration space access",
        "perf       - Port performance",
        "db         - Diagnostic buffer operations",
        "spdm       - Shows & Download/Upload SPDM certification",
        "",
        "Commands for platform 'KRV 70xxx/KRV 71xxx Switches' and interface 'SDB/Debug Serial'",
        kDashes,
        "show       - Shows FW/SBR/Flash table information",
        "reset      - Performs various resets",
        "mem        - Reads/Writes memory",
        "sbr        - Performs SBR operations",
        "dl         - Downloads the Firmware/Flash image",
        "ul         - Uploads Firmware/Flash image",
        "erase      - Erases specified region",
        "port       - PCIe Port properties",
        "counters   - Error Counters",
        "ltssm      - Ltssm operations",
        "pcicfg     - PCIe Configuration space access",
        "perf       - Port performance",
        "",
        "Commands for platform 'KRV 70xxx/KRV 71xxx Switches' and interface 'Direct PCIe'",
        kDashes,
        "show       - Shows FW/SBR/Flash table information",
        "mem        - Reads/Writes memory",
        "sbr        - Performs SBR operations",
        "dl         - Downloads the Firmware/Flash image",
        "ul         - Uploads Firmware/Flash image",
        "erase      - Erases specified region",
        "pcicfg     - PCIe Configuration space access",
        "scan       - Scan PCI devices in the topology",
        "port       - PCIe Port properties",
        "counters   - Error Counters",
        "ltssm      - Ltssm operations",
        "perf       - Port performance",
        "lm         - Lane Margining",
    };
    // Index 4 is the select entry (blank, heading, dashes, list, select), so a one-line listing
    // drops exactly that line. Reordering the first five entries would make this erase remove the
    // wrong line.
    if (oneLine)
        lines.erase(lines.begin() + 4);
    // Returned by value so each caller gets its own copy to compare or slice.
    return lines;
}

// Uses the default oneLine of false, so the text keeps select. The interactive test expects this
// full form after typing help at the prompt.
inline std::string groupedListingText() {
    // Joined with joinLines so it can be spliced directly into a larger expected stdout string.
    return joinLines(groupedListingLines());
}

// Two entries keep trailing spaces ("help <command> " and "...user "). These are part of the exact
// expected output and must not be trimmed.
inline std::vector<std::string> helpHelpLines() {
    // The first two lines are flush left and the rest are indented by six spaces, with the NOTE
    // continuation indented further.
    return {
        "Help Command:",
        "Lists the available commands.",
        "      help <command> ",
        "      Example : help show",
        "      NOTE: 'show' command is an example given. Please check the user ",
        "            guide for the valid command which may differ.",
    };
}

// These three lines follow the "Command from Generic/Offline" header and its dashes when help is
// asked for quit.
inline std::vector<std::string> quitHelpLines() {
    // Unlike the help entry, the example here is not indented.
    return {"Quit Command:", "Quits the application.", "Example : quit"};
}

} // namespace veldexpect
