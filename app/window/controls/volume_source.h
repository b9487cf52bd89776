#pragma once

#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace quillmere {

struct Volume {
    std::string mountPoint;
    QString label;      // may be empty
    std::string device; // the same device mounted twice is listed once
    std::string fileSystemType;
};

// Where the drive list gets its volumes: the platform, or a test's list.
class VolumeSource {
  public:
    virtual ~VolumeSource() = default;
    virtual std::vector<Volume> volumes() = 0;
};

// The mounted volumes that hold users' files: "/" first, then the others in natural order; no pseudo
// file systems, tmpfs, ramfs or overlay; each device once, under its first mount point.
std::vector<Volume> filterDrives(const std::vector<Volume>& mounted);

// The platform's mounted volumes, unfiltered, in mount-table order.
std::unique_ptr<VolumeSource> systemVolumes();

} // namespace quillmere
