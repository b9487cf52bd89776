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

    // Throws FolderReadError, leaving the list as it was, when the folder cannot be read.
    void setPath(const std::string& path);
    const std::string& path() const { return path_; }

    std::size_t fileCount() const { return names_.size(); }
    const std::string& name(std::size_t i) const { return names_.at(i); }

  private:
    std::string pattern_ = "*.*";
    std::string path_;
    std::vector<std::string> names_;
};

} // namespace quillmere
