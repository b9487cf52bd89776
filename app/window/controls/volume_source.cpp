#include "volume_source.h"

#include "search/natural_order.h"
#include "search/pseudo_file_systems.h"

#include <QStorageInfo>

#include <algorithm>
#include <set>
#include <sys/stat.h>

namespace quillmere {
namespace {

bool holdsNoDrive(std::string_view type) {
    return isPseudoFileSystem(type) || type == "tmpfs" || type == "ramfs" || type == "overlay";
}

class SystemVolumes : public VolumeSource {
  public:
    std::vector<Volume> volumes() override {
        std::vector<Volume> result;
        for (const QStorageInfo& info : QStorageInfo::mountedVolumes()) {
            if (!info.isValid())
                continue;
            result.push_back({QFile::encodeName(info.rootPath()).toStdString(), info.name(),
                              info.device().toStdString(), info.fileSystemType().toStdString()});
        }
        return result;
    }
};

bool isFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::vector<Volume> filterDrives(const std::vector<Volume>& mounted) {
    std::vector<Volume> drives;
    std::set<std::string> devices;
    Volume root{"/", {}, {}, {}};
    for (const Volume& volume : mounted) {
        if (volume.mountPoint == "/") {
            root = volume;
            devices.insert(volume.device);
        }
    }
    for (const Volume& volume : mounted) {
        if (volume.mountPoint == "/" || holdsNoDrive(volume.fileSystemType) || !isFolder(volume.mountPoint))
            continue;
        if (!volume.device.empty() && !devices.insert(volume.device).second)
            continue;
        drives.push_back(volume);
    }
    std::sort(drives.begin(), drives.end(),
              [](const Volume& a, const Volume& b) { return naturalLess(a.mountPoint, b.mountPoint); });
    drives.insert(drives.begin(), root);
    return drives;
}

std::unique_ptr<VolumeSource> systemVolumes() {
    return std::make_unique<SystemVolumes>();
}

} // namespace quillmere
