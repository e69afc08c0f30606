// A disk behind a SCSI generic node (peripheral type 0). The tool must never
// send it a command: it answers what every lab SCSI target answers (INQUIRY,
// REQUEST SENSE, TEST UNIT READY; lab/models/scsi_node.h) and refuses
// everything else, and its node counters (LAB/<device>/scsi-counters.bin)
// show whether anything came.
#include "lab/models/scsi_node.h"

namespace lab {

namespace {

class DiskNode : public ScsiNode {
  public:
    DiskNode(const DeviceSpec& d, std::unique_ptr<DeviceMemory> counters)
        : ScsiNode(d, 0, std::move(counters)) {}

  protected:
    ScsiResult execute(const uint8_t*, unsigned, bool, uint8_t*, uint32_t) override {
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidOpcode);
    }
};

class DiskDevice : public Device {
  public:
    explicit DiskDevice(std::unique_ptr<DiskNode> node) : node_(std::move(node)) {}
    void endpoints(Endpoints& out) override { out.scsi.push_back(node_.get()); }
    std::vector<std::string> describe() const override {
        std::vector<std::string> lines{"disk (peripheral type 0)"};
        for (const std::string& l : node_->describeCounters())
            lines.push_back(l);
        return lines;
    }

  private:
    std::unique_ptr<DiskNode> node_;
};

bool validate(const DeviceSpec& d, std::string* error) {
    if (!d.scsi) {
        *error = "field 'reach': a disk is reached over SCSI (\"scsi\")";
        return false;
    }
    return validateScsiFaults(d, error);
}

bool initState(const DeviceSpec&, const std::string& dir, std::string* error) {
    return resetScsiCounters(dir, error);
}

std::unique_ptr<Device> create(const DeviceSpec& d, Lab& lab, std::string* error) {
    auto counters = ScsiNode::openCounters(lab.stateDir(d.name), error);
    if (!counters)
        return nullptr;
    return std::make_unique<DiskDevice>(std::make_unique<DiskNode>(d, std::move(counters)));
}

} // namespace

extern const DeviceType kScsiDiskType;
const DeviceType kScsiDiskType = {
    "scsi-disk", "a disk behind a SCSI generic node (peripheral type 0)",
    false,       true,
    false,       scsiTransportFaults(),
    validate,    initState,
    create,      nullptr,
};

} // namespace lab
