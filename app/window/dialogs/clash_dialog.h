#pragma once

#include "messages.h"

#include <QAbstractListModel>
#include <QDialog>
#include <QStringList>

#include <vector>

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;

namespace quillmere {

// The lines of the clash list, or those that match a filter; a model, so that 100,000 lines scroll as
// smoothly as ten.
class ClashListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    explicit ClashListModel(QStringList lines, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void setFilter(const QString& filter);

  private:
    QStringList lines_;
    std::vector<int> shown_; // indices into lines_
};

// Before anything is written: the files that would take new names, with a filter, and the buttons
// "Continue", "One Folder per Archive" and "Cancel" (also Escape and the title bar's close button).
class ClashDialog : public QDialog {
    Q_OBJECT
  public:
    explicit ClashDialog(const ClashPrompt& prompt, QWidget* parent = nullptr);

    static constexpr int kMaxShownLines = 100000;

    ClashReply reply() const { return reply_; }
    QLineEdit* filter() const { return filter_; }
    QListView* list() const { return list_; }
    QPushButton* continueButton() const { return continue_; }
    QPushButton* ownFoldersButton() const { return ownFolders_; }
    QPushButton* cancelButton() const { return cancel_; }

  private:
    ClashReply reply_ = ClashReply::Cancel;
    ClashListModel* model_;
    QLineEdit* filter_;
    QListView* list_;
    QPushButton* continue_;
    QPushButton* ownFolders_;
    QPushButton* cancel_;
};

} // namespace quillmere
