// A switch's temperature: the chip's sensor register 0xFFF00200 holds the
// reading in tenths of a degree Celsius (bits 15..0, signed) and a valid bit
// (bit 31) that the sensor sets once it has converted.
#include "tessel/base/device.h"
#include "tessel/base/trace.h"
#include "tessel/bytes.h"

namespace tessel {

namespace {
constexpr uint32_t kTemperatureSensor = 0xFFF00200;
constexpr uint32_t kSensorValid = 1u << 31;
} // namespace

uint32_t stiGetTemperature(DeviceContext* device, int32_t* celsius) {
    uint8_t word[4] = {};
    uint32_t status = bsdiMemoryRead32(device, kTemperatureSensor, word, 4);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    const uint32_t value = bytes::le32(word);
    if ((value & kSensorValid) == 0)
        return TESSEL_STATUS_FAILED;
    *celsius = static_cast<int16_t>(value & 0xFFFF);
    return TESSEL_STATUS_SUCCESS;
}

} // namespace tessel
