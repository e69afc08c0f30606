// The HTML report of a one-time capture: FOLDER/report.html, one
// self-contained page (inline CSS and SVG; no scripts, fonts or anything from
// the network) made from FOLDER/manifest.json and the step files of the
// capture: the devices with their firmware versions and failed steps, and for
// every switch the topology, the port links (degraded ones in colour), the
// error counters (the ones that are not zero highlighted) and an eye per
// margined lane. `otc` writes it at the end of a capture; `report FOLDER`
// makes it for an existing capture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/command.h"

int cliReportExecute(ArgWord argWord, char** words);
int cliReportHelp();
extern const CommandOption g_reportOptions[];

// Writes FOLDER/report.html through the output-file writer; false (with the
// error printed) when the manifest cannot be read or the page not written.
bool cliWriteCaptureReport(const std::string& folder);

// One row of the port table that `port` prints, read back from a capture.
struct CapturedPort {
    uint32_t port = 0;
    std::string type; // "Down", "Host", ..., "-" for a disabled port
    bool enabled = false;
    uint32_t speed = 0; // negotiated generation, 0 when the link is down
    uint32_t maxSpeed = 0;
    uint32_t width = 0; // negotiated width, 0 when the link is down
    uint32_t maxWidth = 0;
};

// The rows of the last port table in the text (a step file holds every run's
// output one after the other).
std::vector<CapturedPort> cliParseCapturedPorts(const std::string& text);
