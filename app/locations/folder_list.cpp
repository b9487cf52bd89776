#include "folder_list.h"

#include "../messages.h"
#include "../search/folder_listing.h"

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QStyle>
#include <QStyledItemDelegate>

namespace quillmere {
namespace {

constexpr int kPathRole = Qt::UserRole;
constexpr int kDepthRole = Qt::UserRole + 1;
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

FolderList::FolderList(QWidget* parent) : QListWidget(parent) {
    setItemDelegate(new IndentDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformItemSizes(true);
    connect(this, &QListWidget::itemActivated, this, &FolderList::openLine);
}

void FolderList::setPath(const std::string& requested) {
    const std::string path = withoutTrailingSlashes(requested);
    FolderListing listing = listFolder(path, {.suffix = {}, .foldersThroughLinks = true});

    path_ = path;
    subfolders_ = std::move(listing.folders);

    clear();
    const QIcon openIcon = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closedIcon = style()->standardIcon(QStyle::SP_DirClosedIcon);
    const auto chain = chainOf(path_);
    int depth = 0;
    for (const auto& [full, name] : chain) {
        auto* item = new QListWidgetItem(openIcon, displayName(name), this);
        item->setData(kPathRole, QByteArray::fromStdString(full));
        item->setData(kDepthRole, depth++);
    }
    for (const std::string& name : subfolders_) {
        auto* item = new QListWidgetItem(closedIcon, displayName(name), this);
        item->setData(kPathRole, QByteArray::fromStdString(joinPath(path_, name)));
        item->setData(kDepthRole, depth);
    }
    keyboardSearch(QString()); // typing a name after opening a folder starts a new search
    setCurrentRow(static_cast<int>(chain.size()) - 1);
    emit changed();
}

std::string FolderList::subfolder(std::size_t i) const {
    return joinPath(path_, subfolders_.at(i));
}

void FolderList::keyPressEvent(QKeyEvent* event) {
    // Enter opens the selected line on every platform style.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentItem()) {
        openLine(currentItem());
        return;
    }
    QListWidget::keyPressEvent(event);
}

void FolderList::openLine(QListWidgetItem* item) {
    if (!item)
        return;
    const std::string target = item->data(kPathRole).toByteArray().toStdString();
    try {
        setPath(target);
    } catch (const FolderReadError& failure) {
        emit openFailed(failureText(failure));
    }
}

} // namespace quillmere
