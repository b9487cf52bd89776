#pragma once

#include <QListWidget>

#include <string>
#include <vector>

namespace quillmere {

// `Dir1` / `Dir2`: the chain of folders from "/" down to the current folder (open-folder icons, one
// indentation step per depth), then the current folder's subfolders (closed-folder icons, one step
// more). Opening a line (double-click or Enter) moves the list to that folder.
class FolderList : public QListWidget {
    Q_OBJECT
  public:
    explicit FolderList(QWidget* parent = nullptr);

    // Moves the list to path. Throws FolderReadError, leaving the list as it was, when it cannot be read.
    void setPath(const std::string& path);
    const std::string& path() const { return path_; }

    std::size_t subfolderCount() const { return subfolders_.size(); }
    std::string subfolder(std::size_t i) const;

  signals:
    // The path changed (by the program or by the user).
    void changed();
    // The user opened a folder that cannot be read; the list stayed where it was.
    void openFailed(const QString& message);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void openLine(QListWidgetItem* item);

    std::string path_;
    std::vector<std::string> subfolders_; // names, in list order
};

} // namespace quillmere
