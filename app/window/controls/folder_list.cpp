#include "folder_list.h"

#include "focus_frame.h"
#include "search/folder_listing.h"
#include "window/dialogs/messages.h"

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QStyle>
#include <QStyledItemDelegate>

namespace quillmere {
namespace {

constexpr int kDepthRole = FolderListModel::kDepthRole;
constexpr int kIndentPx = 8;

// Indents each line by its depth in the chain.
class IndentDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem indented(option);
        indented.rect.adjust(index.data(kDepthRole).toInt() * kIndentPx, 0, 0, 0);
        QStyledItemDelegate::paint(painter, indented, index);
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.rwidth() += index.data(kDepthRole).toInt() * kIndentPx;
        return size;
    }
};

QString displayName(const std::string& bytes) {
    return QFile::decodeName(QByteArray::fromStdString(bytes));
}

// "/a/b/" -> "/a/b"; "/" stays.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The folders from "/" down to path: each prefix as a full path, with its display name.
std::vector<std::pair<std::string, std::string>> chainOf(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> chain;
    if (path.empty() || path.front() != '/') {
        chain.emplace_back(path, path);
        return chain;
    }
    chain.emplace_back("/", "/");
    std::string prefix;
    std::size_t start = 1;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start) {
            prefix += '/';
            prefix.append(path, start, end - start);
            chain.emplace_back(prefix, path.substr(start, end - start));
        }
        start = end + 1;
    }
    return chain;
}

} // namespace

void FolderListModel::reset(std::vector<Line>&& lines, QIcon openIcon, QIcon closedIcon) {
    beginResetModel();
    lines_ = std::move(lines);
    openIcon_ = std::move(openIcon);
    closedIcon_ = std::move(closedIcon);
    endResetModel();
}

int FolderListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(std::min<std::size_t>(lines_.size(), INT_MAX));
}

QVariant FolderListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    const Line& line = lines_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return displayName(line.name);
    case Qt::DecorationRole:
        return line.open ? openIcon_ : closedIcon_;
    case kPathRole:
        return QByteArray::fromStdString(line.path);
    case kDepthRole:
        return line.depth;
    default:
        return {};
    }
}

FolderList::FolderList(QWidget* parent) : QListView(parent), model_(this) {
    setModel(&model_);
    setItemDelegate(new IndentDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformItemSizes(true);
    setFocusFrame(this);
    connect(this, &QAbstractItemView::activated, this, &FolderList::openLine);
}

void FolderList::setPath(const std::string& requested) {
    const std::string path = withoutTrailingSlashes(requested);
    FolderListing listing = listFolder(path, {.suffix = {}, .foldersThroughLinks = true});

    path_ = path;
    subfolders_ = std::move(listing.folders);

    const auto chain = chainOf(path_);
    std::vector<FolderListModel::Line> lines;
    lines.reserve(chain.size() + subfolders_.size());
    int depth = 0;
    for (const auto& [full, name] : chain)
        lines.push_back({name, full, depth++, true});
    for (const std::string& name : subfolders_)
        lines.push_back({name, joinPath(path_, name), depth, false});
    model_.reset(std::move(lines), style()->standardIcon(QStyle::SP_DirOpenIcon),
                 style()->standardIcon(QStyle::SP_DirClosedIcon));
    keyboardSearch(QString()); // typing a name after opening a folder starts a new search
    setCurrentRow(static_cast<int>(chain.size()) - 1);
    // The folder just opened is the top row, with the subfolders the user wants next below it.
    scrollTo(model_.index(static_cast<int>(chain.size()) - 1), QAbstractItemView::PositionAtTop);
    emit changed();
}

std::string FolderList::subfolder(std::size_t i) const {
    return joinPath(path_, subfolders_.at(i));
}

void FolderList::keyPressEvent(QKeyEvent* event) {
    // Enter opens the selected line on every platform style.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
        openLine(currentIndex());
        return;
    }
    QListView::keyPressEvent(event);
}

void FolderList::openLine(const QModelIndex& index) {
    if (!index.isValid())
        return;
    const std::string target = model_.line(index.row()).path;
    try {
        setPath(target);
    } catch (const FolderReadError& failure) {
        emit openFailed(failureText(failure));
    }
}

} // namespace quillmere
