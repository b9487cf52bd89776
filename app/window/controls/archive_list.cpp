#include "archive_list.h"

#include "focus_frame.h"

#include <QFile>
#include <QKeyEvent>
#include <QScrollBar>

namespace quillmere {

int ArchiveListModel::rowCount(const QModelIndex& parent) const {
    // Views count in int; beyond that the list still holds every entry but shows the first ones.
    return parent.isValid() ? 0 : static_cast<int>(std::min<std::size_t>(paths_.size(), INT_MAX));
}

QVariant ArchiveListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return {};
    const std::string& path = paths_[static_cast<std::size_t>(index.row())];
    return QFile::decodeName(QByteArray::fromRawData(path.data(), static_cast<qsizetype>(path.size())));
}

void ArchiveListModel::clear() {
    beginResetModel();
    paths_.clear();
    paths_.shrink_to_fit();
    endResetModel();
}

void ArchiveListModel::append(std::vector<std::string>&& paths) {
    if (paths.empty())
        return;
    const int first = rowCount();
    beginInsertRows({}, first, first + static_cast<int>(paths.size()) - 1);
    paths_.insert(paths_.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
    endInsertRows();
}

ArchiveList::ArchiveList(QWidget* parent) : QListView(parent), model_(this) {
    setModel(&model_);
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusFrame(this);
    showCount();
}

void ArchiveList::showCount() {
    // The window has no room for a count, so it lives where it costs none: the tooltip over the list and
    // what a screen reader says of it.
    const std::size_t n = count();
    const QString text = n == 1 ? QStringLiteral("1 archive") : QStringLiteral("%1 archives").arg(n);
    setToolTip(text);
    setAccessibleDescription(text);
}

void ArchiveList::keyPressEvent(QKeyEvent* event) {
    // Long paths: Left and Right scroll the list sideways.
    if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) {
        horizontalScrollBar()->triggerAction(event->key() == Qt::Key_Left
                                                 ? QAbstractSlider::SliderSingleStepSub
                                                 : QAbstractSlider::SliderSingleStepAdd);
        return;
    }
    QListView::keyPressEvent(event);
}

void ArchiveList::clear() {
    model_.clear();
    showCount();
}

void ArchiveList::append(std::vector<std::string>&& paths) {
    model_.append(std::move(paths));
    showCount();
}

void ArchiveList::select(std::size_t i) {
    const QModelIndex index = model_.index(static_cast<int>(i));
    setCurrentIndex(index);
    scrollTo(index);
}

long long ArchiveList::selectedIndex() const {
    const QModelIndex index = currentIndex();
    return index.isValid() ? index.row() : -1;
}

std::string ArchiveList::selectedPath() const {
    const long long i = selectedIndex();
    return i < 0 ? std::string() : model_.paths()[static_cast<std::size_t>(i)];
}

} // namespace quillmere
