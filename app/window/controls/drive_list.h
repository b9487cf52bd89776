#pragma once

#include "volume_source.h"

#include <QComboBox>

#include <memory>
#include <string>

namespace quillmere {

// `Drive1` / `Drive2`: the mounted volumes, read afresh each time the list is opened. Only the user's
// choice of another drive raises `changed`.
class DriveList : public QComboBox {
    Q_OBJECT
  public:
    explicit DriveList(QWidget* parent = nullptr);

    // Replaces where the volumes come from (tests); refreshes the entries.
    void setVolumeSource(std::shared_ptr<VolumeSource> source);

    // Shows the drive mounted at mountPoint, adding it when the volumes do not list it.
    void setDrive(const std::string& mountPoint);
    // The mount point of the drive shown, which a folder list accepts as its path.
    const std::string& drive() const { return drive_; }

    // Reads the volumes again, keeping the drive shown; raises no notification.
    void refresh();

    void showPopup() override;

  signals:
    void changed();

  private:
    void chosen(int index);
    void showDrive(); // selects drive_, adding it where the list lacks it
    int indexOf(const std::string& mountPoint) const;

    std::shared_ptr<VolumeSource> source_;
    std::string drive_ = "/";
};

} // namespace quillmere
