// The lab switch's strap, status and sensor registers (see switch_straps.h).
#include "lab/models/switch_straps.h"

#include <map>

namespace lab {

namespace {

using json = nlohmann::ordered_json;

// The sensor reading used when "temperature" is absent, in tenths of a degree Celsius (45.2 °C).
constexpr int64_t kDefaultTemperature = 452;

// Default register values of a part that booted cleanly from SBR slot 0 of
// chip select 0.
std::map<uint32_t, uint32_t> defaults(const SwitchSpec& s, bool gen2) {
    // Keys are word-aligned register addresses. This key set is exactly what StrapBlock::contains
    // claims (besides the sensor), so a register absent here is served only if "straps" adds it.
    std::map<uint32_t, uint32_t> r;
    // The device id is shifted past the low byte and XORed in with the revision, so deviceId
    // 0x1234 at revision 0 flips bits 0x00123400 of the constant.
    r[0x609F0620] = 0x5A17C0DEu ^ (uint32_t(s.deviceId) << 8) ^ s.revision;
    r[0x609F0624] = 0x0B5E55EDu;
    r[0x609F0628] = 0x3C;
    r[0x6080020C] = 0x00000001;
    r[0x60800210] = 0x00000000;
    r[0x60800214] = 0x00010000;
    r[0x60800218] = 0x00000000;
    r[0xFFF00094] = gen2 ? 0x3FF : 0; // every PLL locked
    r[0xFFF00098] = gen2 ? 0 : 0x3F;
    r[0xFFF000A0] = 0x80000000u | (gen2 ? 0xFF : 0x0F); // PCD valid, PERST released, slot 0, checksum pass
    r[0xFFF000A8] = 0;
    // Each generation gets its own power-on sense and link-speed strap registers; those of the
    // other branch are not part of the block.
    if (gen2) {
        r[0xFFF0000C] = 8u << 1;                                        // "Load SBR0 or SBR1", CS0
        r[0xFFF00010] = (uint32_t(s.deviceId) << 16) | (2u << 4) | 0x1; // configurable secure, rev 1
        r[0xFFF001A8] = 4u << 16;                                       // Gen5 strap
        r[0xFFFF0504] = 0;
        r[0xFFE80000] = 0;
    } else {
        r[0xFFF0000C] = (3u << 20) | (1u << 15); // base switch product type, PCD valid
        r[0xFFF00170] = 3u << 16;                // Gen4
        r[0xFFF000A4] = 0;
    }
    return r;
}

// Overrides are applied over whatever `out` already holds, replacing or adding registers. On the
// first bad entry it returns false, leaving earlier entries applied and `temperature` untouched.
bool parseStraps(const DeviceSpec& d, std::map<uint32_t, uint32_t>* out, int64_t* temperature,
                 std::string* error) {
    if (auto it = d.raw.find("straps"); it != d.raw.end()) {
        if (!it->is_object()) {
            *error = "field 'straps': must be an object of register addresses and values";
            return false;
        }
        for (auto kv = it->begin(); kv != it->end(); ++kv) {
            uint64_t address = 0;
            uint64_t value = 0;
            // The key is wrapped as a JSON string so readNumber parses it like a value. Addresses
            // must be multiples of 4 because the block looks registers up by `address & ~3`.
            if (!readNumber(json(kv.key()), 0xFFFFFFFF, &address) || address % 4 != 0) {
                *error = "field 'straps': '" + kv.key() + "' is not an aligned 32-bit register address";
                return false;
            }
            if (!readNumber(kv.value(), 0xFFFFFFFF, &value)) {
                *error = "field 'straps." + kv.key() + "': must be a number from 0 to 0xffffffff";
                return false;
            }
            (*out)[uint32_t(address)] = uint32_t(value);
        }
    }
    *temperature = kDefaultTemperature;
    if (auto it = d.raw.find("temperature"); it != d.raw.end()) {
        // Only JSON integers pass, so 45.5 is rejected; the bounds are -40.0 to 125.0 °C.
        if (!it->is_number_integer() || it->get<int64_t>() < -400 || it->get<int64_t>() > 1250) {
            *error = "field 'temperature': tenths of a degree Celsius from -400 to 1250";
            return false;
        }
        *temperature = it->get<int64_t>();
    }
    return true;
}

// A read-only AXI block answering the sensor address plus every word in the register map.
class StrapBlock : public AxiBlock {
  public:
    StrapBlock(std::map<uint32_t, uint32_t> regs, int64_t temperature, bool sensorFails)
        : regs_(std::move(regs)), temperature_(temperature), sensorFails_(sensorFails) {}
    bool contains(uint32_t address) const override {
        // Masking the low two bits lets byte and halfword offsets inside a register match it.
        return address == straps::kTemperatureSensor || regs_.count(address & ~3u) != 0;
    }
    uint32_t read32(uint32_t address) override {
        if (address == straps::kTemperatureSensor)
            return sensorFails_ ? 0 : (1u << 31) | (uint32_t(temperature_) & 0xFFFF);
        // Callers must check contains first; map::at throws for an address not in the map.
        return regs_.at(address & ~3u);
    }
    void write32(uint32_t, uint32_t) override {} // straps and status are read-only

  private:
    std::map<uint32_t, uint32_t> regs_;
    int64_t temperature_;
    bool sensorFails_;
};

} // namespace

bool validateStraps(const DeviceSpec& d, std::string* error) {
    std::map<uint32_t, uint32_t> regs;
    int64_t t = 0;
    // Parses into throwaway values only to obtain the error message.
    return parseStraps(d, &regs, &t, error);
}

std::unique_ptr<AxiBlock> createStrapBlock(const SwitchCore& core) {
    std::map<uint32_t, uint32_t> regs = defaults(core.spec(), core.secondGeneration());
    int64_t temperature = kDefaultTemperature;
    std::string ignored;
    // The result and message are discarded. A bad strap entry keeps the entries before it, and a
    // bad temperature leaves the default from above.
    parseStraps(core.device(), &regs, &temperature, &ignored);
    return std::make_unique<StrapBlock>(std::move(regs), temperature,
                                        core.device().hasFault("temperature-fail"));
}

} // namespace lab
