#pragma once

#include "messages.h"

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace quillmere {

// Asks for the password of an encrypted entry: the archive and the entry, a field that hides what is
// typed, and the buttons "OK", "Skip Archive" and "Skip All Encrypted".
class PasswordDialog : public QDialog {
    Q_OBJECT
  public:
    explicit PasswordDialog(const PasswordPrompt& prompt, QWidget* parent = nullptr);
    ~PasswordDialog() override;

    const PasswordReply& reply() const { return reply_; }
    QLineEdit* field() const { return field_; }

  private:
    void finish(PasswordReply::Choice choice);
    // Overwrites what the field holds and empties it.
    void wipeField();

    QLineEdit* field_;
    PasswordReply reply_;
};

} // namespace quillmere
