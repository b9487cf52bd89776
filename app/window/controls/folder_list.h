#pragma once

#include <QAbstractListModel>
#include <QIcon>
#include <QListView>

#include <string>
#include <vector>

namespace quillmere {

// The lines of a folder list: the chain, then the subfolders. Names stay bytes until painted, so a
// folder of a hundred thousand subfolders is listed as fast as it is read.
class FolderListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    static constexpr int kPathRole = Qt::UserRole;
    static constexpr int kDepthRole = Qt::UserRole + 1;

    using QAbstractListModel::QAbstractListModel;

    struct Line {
        std::string name; // display name, as bytes
        std::string path; // the folder it opens
        int depth;
        bool open; // in the chain (open-folder icon), or a subfolder
    };
    void reset(std::vector<Line>&& lines, QIcon openIcon, QIcon closedIcon);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    const Line& line(int row) const { return lines_.at(static_cast<std::size_t>(row)); }

  private:
    std::vector<Line> lines_;
    QIcon openIcon_, closedIcon_;
};

// `Dir1` / `Dir2`: the chain of folders from "/" down to the current folder (open-folder icons, one
// indentation step per depth), then the current folder's subfolders (closed-folder icons, one step
// more). Opening a line (double-click or Enter) moves the list to that folder.
class FolderList : public QListView {
    Q_OBJECT
  public:
    explicit FolderList(QWidget* parent = nullptr);

    // Moves the list to path. Throws FolderReadError, leaving the list as it was, when it cannot be read.
    void setPath(const std::string& path);
    const std::string& path() const { return path_; }

    std::size_t subfolderCount() const { return subfolders_.size(); }
    std::string subfolder(std::size_t i) const;

    int count() const { return model_.rowCount(); }
    int currentRow() const { return currentIndex().isValid() ? currentIndex().row() : -1; }
    void setCurrentRow(int row) { setCurrentIndex(model_.index(row)); }
    // A line's text as shown.
    QString lineText(int row) const { return model_.index(row).data().toString(); }

  signals:
    // The path changed (by the program or by the user).
    void changed();
    // The user opened a folder that cannot be read; the list stayed where it was.
    void openFailed(const QString& message);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void openLine(const QModelIndex& index);

    FolderListModel model_;
    std::string path_;
    std::vector<std::string> subfolders_; // names, in list order
};

} // namespace quillmere
