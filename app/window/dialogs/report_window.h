#pragma once

#include "messages.h"

#include <QDialog>
#include <QStringList>

#include <functional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quillmere {

// The report behind "Show Report": every line readable, with a filter, and the whole report to copy or
// save as a UTF-8 text file. Resizable; it opens at least 640 x 400 and at most 80 % of the screen.
class ReportWindow : public QDialog {
    Q_OBJECT
  public:
    explicit ReportWindow(const ReportView& view, QWidget* parent = nullptr);

    static constexpr int kMaxShownLines = 100000;

    // Where "Save…" asks for a file name (tests answer it); returns the chosen path, or empty to cancel.
    std::function<QString(const QString& suggested)> askSaveName;
    // Where a failure to save is shown.
    std::function<void(const QString& failure)> showSaveFailure;

    // Whether Save… writes an unnamed file first; tests turn it off to take the way of file systems
    // without them (a temporary name, renamed into place).
    bool useUnnamedFiles = true;

    // Writes the whole report to path, replacing the file there only once the new one is whole; returns
    // an empty string, or why it could not.
    QString saveTo(const QString& path) const;
    QString suggestedFileName() const;

    QPlainTextEdit* text() const { return text_; }
    QLineEdit* filter() const { return filter_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* saveButton() const { return save_; }

  private:
    void applyFilter(const QString& filter);
    void copyAll();
    void saveAs();

    ReportView view_;
    QStringList lines_; // the first kMaxShownLines lines
    QPlainTextEdit* text_;
    QLineEdit* filter_;
    QLabel* note_;
    QPushButton* copy_;
    QPushButton* save_;
};

} // namespace quillmere
