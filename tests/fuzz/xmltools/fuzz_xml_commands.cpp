// The xmltobin, bintoxml and xmltoxml commands as the shell runs them (option
// words, files, stage files, the query step on standard input, schema lookup,
// outputs), and the in-memory entry the flash commands use.
//
// Input: one control byte, the XML document, a zero byte, the answers to the
// query step (standard input), a zero byte, the binary image (bintoxml).
// Control byte: bits 0-1 the command (xmltobin, bintoxml, xmltoxml, in-memory
// image); bit 2 gives -s with the schema picked by bits 3-4 (a shipped schema
// or a missing one), else the document's own reference is used (found through
// XTOOLS_SUPPORT_FILES); bit 5 -u, bit 6 -g, bit 7 -internal-debug.
//
// Checks: a command that succeeds leaves its output and one that fails leaves
// none; no stage file outlives a run without -internal-debug; every XML the
// commands write parses again; images stay within the format's sizes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/command.h"
#include "fuzz_support.h"
#include "switch/image/sbr_image.h"
#include "xmltools/commands.h"
#include "xmltools/xml_support.h"
#include "xmltools/xmltools.h"

namespace {

const char* const kOutBin = "out.bin";
const char* const kOutXml = "out.xml";

bool exists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

// Names in the working directory other than "." and "..".
std::vector<std::string> scratchEntries() {
    std::vector<std::string> names;
    if (DIR* d = opendir(".")) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        closedir(d);
    }
    return names;
}

int run(int (*execute)(ArgWord, char**), std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return execute(static_cast<ArgWord>(words.size()), argv.data());
}

// Checks the output of one run: present exactly when the run succeeded.
void checkOutput(int rc, const char* path, bool isXml) {
    if ((rc == 0) != exists(path)) {
        std::fprintf(stderr, "fuzz: result %d but output %s %s\n", rc, path,
                     exists(path) ? "present" : "missing");
        std::abort();
    }
    if (rc == 0 && isXml && xt::parseXmlFile(path) == nullptr) {
        std::fprintf(stderr, "fuzz: written XML %s does not parse\n", path);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        veldfuzz::silenceOutput();
        setenv("XTOOLS_SUPPORT_FILES", XT_SCHEMA_DIR, 1);
        return true;
    }();
    (void)ready;
    veldfuzz::InScratchDir scratch;
    scratch.clear();

    veldfuzz::Input in(data, size);
    const uint8_t control = in.byte();
    const std::string xml = in.until(0);
    const std::string answers = in.until(0);
    const std::string binary = in.rest();

    veldfuzz::MemFile xmlFile(xml);
    veldfuzz::MemFile answerFile(answers);
    veldfuzz::MemFile binFile(binary);
    if (std::freopen(answerFile.path(), "r", stdin) == nullptr) {
        std::abort();
    }

    static const char* const kSchemas[] = {XT_SCHEMA_DIR "/vesko_mfg.xsd", XT_SCHEMA_DIR "/orrin_sbr.xsd",
                                           XT_SCHEMA_DIR "/orrin2_sbr.xsd", "absent.xsd"};
    const bool withSchema = (control & 0x04) != 0;
    const char* schema = kSchemas[(control >> 3) & 3];
    const bool internalDebug = (control & 0x80) != 0;

    std::vector<std::string> words;
    int rc = 0;
    switch (control & 3) {
    case 0:
        words = {"xmltobin", "-x", xmlFile.path(), "-o", kOutBin};
        if (control & 0x20) {
            words.push_back("-u");
        }
        if (control & 0x40) {
            words.push_back("-g");
        }
        break;
    case 1:
        words = {"bintoxml", "-x", xmlFile.path(), "-b", binFile.path(), "-o", kOutXml};
        break;
    case 2:
        words = {"xmltoxml", "-x", xmlFile.path(), "-o", kOutXml};
        break;
    default: {
        XmlToBinOptions options;
        options.unitOnly = (control & 0x20) != 0;
        options.genericOnly = (control & 0x40) != 0;
        std::vector<uint8_t> image;
        bool isSbr = false;
        rc = xmltoolsXmlToImage(xmlFile.path(), withSchema ? schema : nullptr, &image, &isSbr, &options);
        if (rc == 0 && image.size() > (isSbr ? sbr::kMaxSize : 0xFFFFu)) {
            std::abort();
        }
        break;
    }
    }
    if (!words.empty()) {
        if (withSchema) {
            words.push_back("-s");
            words.push_back(schema);
        }
        if (internalDebug) {
            words.push_back("-internal-debug");
        }
        switch (control & 3) {
        case 0:
            rc = run(xmltobinExecute, words);
            checkOutput(rc, kOutBin, false);
            break;
        case 1:
            rc = run(bintoxmlExecute, words);
            checkOutput(rc, kOutXml, true);
            break;
        default:
            rc = run(xmltoxmlExecute, words);
            checkOutput(rc, kOutXml, true);
            break;
        }
    }
    if (!internalDebug || (control & 3) == 3) {
        for (const std::string& n : scratchEntries()) {
            if (n != kOutBin && n != kOutXml) {
                std::fprintf(stderr, "fuzz: %s left behind\n", n.c_str());
                std::abort();
            }
        }
    }
    return 0;
}
