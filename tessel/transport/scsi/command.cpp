// One SCSI command, for every transport that carries SCSI (the SCSI generic
// node and the host adapter): the judge of a completed exchange and the
// runner that retries what the judge says to retry.
#include "tessel/base/trace.h"
#include "tessel/transport/scsi/scsi.h"

#include <cstring>

namespace tessel::scsi {

namespace {

// Sense key values from the fixed-format sense byte 2.
constexpr uint8_t kSenseKeyIllegalRequest = 0x5;
constexpr uint8_t kSenseKeyUnitAttention = 0x6;
// Power on, reset or bus device reset occurred.
constexpr uint8_t kAscResetOccurred = 0x29;
// Command sequence error (a write that met the firmware busy with another).
constexpr uint8_t kAscSequenceError = 0x2C;

} // namespace

// Classifies one completed exchange for runCommand. Check condition and busy are decided by sense
// alone. Any other status succeeds only if it is GOOD, the host and the driver report no error,
// and a read returned everything it asked for. The reason string names the decision for the
// verbose log.
Judgement judge(const platform::SgCommand& c, const uint8_t* sense, bool toDevice) {
    Judgement j;
    j.hostStatus = c.hostStatus;
    j.driverStatus = c.driverStatus;
    // Key, ASC and ASCQ count only in fixed-format sense that holds them.
    if (sense != nullptr && c.senseLength >= kFixedSenseMinimum) {
        // Masks off the valid bit. 0x70 (current) and 0x71 (deferred) are the fixed-format
        // response codes.
        const uint8_t response = sense[0] & 0x7F;
        if (response == 0x70 || response == 0x71) {
            j.senseUsable = true;
            // The key is the low nibble of byte 2. The ASC and ASCQ are bytes 12 and 13.
            j.senseKey = sense[2] & 0x0F;
            j.asc = sense[12];
            j.ascq = sense[13];
        }
    }
    if (c.scsiStatus == kStatusCheckCondition || c.scsiStatus == kStatusBusy) {
        if (c.senseLength == 0) {
            j.reason = "no sense data";
            return j;
        }
        if (!j.senseUsable) {
            j.reason = "sense without fixed-format key";
            return j;
        }
        // Two cases are retried. A unit attention with "reset occurred" is retried in either
        // direction. For writes only, an illegal request with a command sequence error is retried
        // when the low nibble of the ASCQ is zero, so ASCQ 0x10 retries and 0x01 does not.
        const bool retry = (j.senseKey == kSenseKeyUnitAttention && j.asc == kAscResetOccurred) ||
                           (toDevice && j.senseKey == kSenseKeyIllegalRequest && j.asc == kAscSequenceError &&
                            (j.ascq & 0x0F) == 0);
        if (!retry) {
            j.reason = "sense not retried";
            return j;
        }
        // Busy asks runCommand to pause before the next attempt.
        j.verdict = c.scsiStatus == kStatusBusy ? Attempt::RetryAfterPause : Attempt::Retry;
        j.reason = "retry";
        return j;
    }
    // Only GOOD completes a command; the host and the driver must agree.
    if (c.scsiStatus != kStatusGood) {
        j.reason = "status";
        return j;
    }
    if (c.hostStatus != 0) {
        j.reason = "host status";
        return j;
    }
    // The driver's sense bit alone is tolerated, since sense can accompany a good status.
    if ((c.driverStatus & ~kDriverSense) != 0) {
        j.reason = "driver status";
        return j;
    }
    // Only reads check the residual: a nonzero residual means fewer bytes arrived than were asked
    // for.
    if (!toDevice && c.dataLength != 0 && c.residual != 0) {
        j.reason = "short transfer";
        return j;
    }
    j.verdict = Attempt::Success;
    j.reason = "good";
    return j;
}

// Sends a command up to kMaxAttempts times and stops on the first success or failure. When
// `result` is given, it is reset and then reflects the last attempt.
uint32_t runCommand(const Exchange& exchange, const uint8_t* cdb, uint8_t cdbLength, bool toDevice,
                    uint8_t* data, uint32_t length, uint32_t timeoutMs, const char* who,
                    CommandResult* result) {
    CommandResult local;
    CommandResult& r = result != nullptr ? *result : local;
    r = CommandResult{};
    for (unsigned attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        uint8_t sense[kSenseCapacity];
        // Sense is cleared on each attempt so bytes from an earlier attempt are never judged.
        memset(sense, 0, sizeof sense);
        platform::SgCommand c;
        c.cdb = cdb;
        c.cdbLength = cdbLength;
        c.direction = toDevice ? platform::SgDirection::ToDevice : platform::SgDirection::FromDevice;
        c.data = data;
        c.dataLength = length;
        c.sense = sense;
        c.senseCapacity = kSenseCapacity;
        c.timeoutMs = timeoutMs;
        r.attempts = attempt;
        // A failed exchange is not retried.
        if (exchange(c) != 0) {
            TLOG_DEBUG(Scsi, "%s: the SCSI exchange could not be made", who);
            r.verdict = Attempt::Fail;
            return TESSEL_STATUS_FAILED;
        }
        // Clamping keeps judge and the log within the sense array even when the transport reports
        // more.
        if (c.senseLength > kSenseCapacity)
            c.senseLength = kSenseCapacity;
        const Judgement j = judge(c, sense, toDevice);
        r.scsiStatus = c.scsiStatus;
        r.senseLength = c.senseLength;
        memcpy(r.sense, sense, sizeof sense);
        r.hostStatus = c.hostStatus;
        r.driverStatus = c.driverStatus;
        r.residual = c.residual;
        r.verdict = j.verdict;
        TLOG_VERBOSE(Scsi,
                     "%s CDB %02x %02x %02x: status %x, sense %u bytes (key %x, asc %x, ascq %x), host %x, "
                     "driver %x, resid %d: %s",
                     who, cdb[0], cdbLength > 1 ? cdb[1] : 0, cdbLength > 2 ? cdb[2] : 0, c.scsiStatus,
                     c.senseLength, j.senseKey, j.asc, j.ascq, c.hostStatus, c.driverStatus, c.residual,
                     j.reason);
        if (j.verdict == Attempt::Success)
            return TESSEL_STATUS_SUCCESS;
        if (j.verdict == Attempt::Fail)
            return TESSEL_STATUS_FAILED;
        // There is no pause after the final attempt, because the loop ends anyway.
        if (j.verdict == Attempt::RetryAfterPause && attempt < kMaxAttempts)
            TesselSleepMs(kBusyPauseMs);
    }
    // Reached when every attempt asked for a retry.
    return TESSEL_STATUS_FAILED;
}

} // namespace tessel::scsi
