#pragma once

#include <QListWidget>

#include <string>
#include <vector>

namespace quillmere {

// `File1`: the files of one folder whose names match a "*.ext" pattern (case-insensitive), sorted.
class FileList : public QListWidget {
    Q_OBJECT
  public:
    using QListWidget::QListWidget;

    void setPattern(const std::string& pattern);
    const std::string& pattern() const { return pattern_; }

    // Moves the list to path. The folder is read only when the list is used (shown, or asked for its
    // files), so a hidden list costs nothing while the user moves through folders.
    void setPath(const std::string& path);
    const std::string& path() const { return path_; }

    // Throw FolderReadError when the folder cannot be read.
    std::size_t fileCount();
    const std::string& name(std::size_t i);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void refresh();

    std::string pattern_ = "*.*";
    std::string path_;
    bool stale_ = false;
    std::vector<std::string> names_;
};

} // namespace quillmere
