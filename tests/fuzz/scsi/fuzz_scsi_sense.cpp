// One SG_IO completion as the device and the host report it (status, sense
// bytes and their count, host and driver status, residual) judged under the
// retry rules, and an SMP response of any claimed length copied into a
// caller's buffer of any size.
#include "tessel/transport/scsi/scsi.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 10)
        return 0;
    tessel::platform::SgCommand c;
    c.scsiStatus = data[0];
    c.senseLength = data[1];
    c.hostStatus = uint16_t(data[2] | data[3] << 8);
    c.driverStatus = uint16_t(data[4] | data[5] << 8);
    c.residual = int32_t(data[6]) - 128;
    c.dataLength = data[7];
    const bool toDevice = (data[8] & 1) != 0;
    // The sense buffer holds what came back; the count may claim more.
    uint8_t sense[tessel::scsi::kSenseCapacity] = {};
    size_t n = size - 10 < sizeof sense ? size - 10 : sizeof sense;
    memcpy(sense, data + 10, n);
    if (c.senseLength > sizeof sense)
        c.senseLength = sizeof sense;
    tessel::scsi::Attempt a = tessel::scsi::judgeAttempt(c, sense, toDevice);
    if (a == tessel::scsi::Attempt::Success && c.scsiStatus != 0)
        abort();

    SmpRequest exchanged{};
    exchanged.responseLength = uint16_t(data[7] << 8 | data[9]);
    memcpy(exchanged.response, data, size < sizeof exchanged.response ? size : sizeof exchanged.response);
    uint32_t room = uint32_t(data[9]) * 5;
    std::vector<uint8_t> out(room);
    uint32_t copied = tessel::smpCopyResponse(exchanged, out.data(), room);
    if (copied > room || copied > exchanged.responseLength)
        abort();
    return 0;
}
