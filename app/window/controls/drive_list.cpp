#include "drive_list.h"

#include <QFile>
#include <QSignalBlocker>

namespace quillmere {
namespace {

QString caption(const Volume& volume) {
    QString text = QFile::decodeName(QByteArray::fromStdString(volume.mountPoint));
    if (!volume.label.isEmpty())
        text += QStringLiteral(" [%1]").arg(volume.label);
    return text;
}

} // namespace

DriveList::DriveList(QWidget* parent) : QComboBox(parent), source_(systemVolumes()) {
    connect(this, qOverload<int>(&QComboBox::activated), this, &DriveList::chosen);
    refresh();
}

void DriveList::setVolumeSource(std::shared_ptr<VolumeSource> source) {
    source_ = std::move(source);
    refresh();
}

int DriveList::indexOf(const std::string& mountPoint) const {
    const QByteArray wanted = QByteArray::fromStdString(mountPoint);
    for (int i = 0; i < count(); ++i)
        if (itemData(i).toByteArray() == wanted)
            return i;
    return -1;
}

void DriveList::refresh() {
    const QSignalBlocker blocker(this);
    clear();
    for (const Volume& volume : filterDrives(source_->volumes()))
        addItem(caption(volume), QByteArray::fromStdString(volume.mountPoint));
    showDrive();
}

void DriveList::setDrive(const std::string& mountPoint) {
    drive_ = mountPoint;
    const QSignalBlocker blocker(this);
    showDrive();
}

void DriveList::showDrive() {
    // A drive the volumes no longer list (unplugged, say) stays shown until another is chosen.
    if (indexOf(drive_) < 0)
        addItem(caption({drive_, {}, {}, {}}), QByteArray::fromStdString(drive_));
    setCurrentIndex(indexOf(drive_));
}

void DriveList::showPopup() {
    refresh();
    QComboBox::showPopup();
}

void DriveList::chosen(int index) {
    const std::string mountPoint = itemData(index).toByteArray().toStdString();
    if (mountPoint == drive_)
        return;
    drive_ = mountPoint;
    emit changed();
}

} // namespace quillmere
