#pragma once

#include <QAbstractListModel>
#include <QListView>

#include <string>
#include <vector>

namespace quillmere {

// The archive list's entries: full paths kept as raw bytes, converted to text only when painted.
class ArchiveListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void clear();
    void append(std::vector<std::string>&& paths);
    const std::vector<std::string>& paths() const { return paths_; }

  private:
    std::vector<std::string> paths_;
};

// `List1`: an unsorted list of archive paths that fills in batches and stays quick at a million rows.
class ArchiveList : public QListView {
    Q_OBJECT
  public:
    explicit ArchiveList(QWidget* parent = nullptr);

    void clear();
    void append(std::vector<std::string>&& paths);
    std::size_t count() const { return model_.paths().size(); }
    const std::vector<std::string>& paths() const { return model_.paths(); }
    std::string path(std::size_t i) const { return model_.paths().at(i); }

    void select(std::size_t i);
    // Index of the selected entry, or -1.
    long long selectedIndex() const;
    // The selected entry's path; empty when nothing is selected.
    std::string selectedPath() const;

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void showCount();

    ArchiveListModel model_;
};

} // namespace quillmere
