#include "password_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere {

PasswordDialog::PasswordDialog(const PasswordPrompt& prompt, QWidget* parent)
    : QDialog(parent), field_(new QLineEdit(this)) {
    reply_.choice = PasswordReply::Choice::SkipArchive; // closing the dialog skips this archive
    setWindowTitle(prompt.title);
    auto* layout = new QVBoxLayout(this);
    auto* intro =
        new QLabel(prompt.wrongBefore ? QStringLiteral("The password was wrong. Enter it again:")
                                      : QStringLiteral("This entry is encrypted. Enter its password:"),
                   this);
    if (prompt.wrongBefore)
        intro->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(intro);
    auto* form = new QFormLayout;
    auto* archive = new QLabel(prompt.archive, this);
    auto* entry = new QLabel(prompt.entry, this);
    for (QLabel* label : {archive, entry}) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setWordWrap(true);
    }
    form->addRow(QStringLiteral("Archive:"), archive);
    form->addRow(QStringLiteral("Entry:"), entry);
    field_->setEchoMode(QLineEdit::Password);
    field_->setAccessibleName(QStringLiteral("Password"));
    form->addRow(QStringLiteral("&Password:"), field_);
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(this);
    // In the order the user reads them, whatever the platform's convention for roles.
    QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::ActionRole);
    QPushButton* skip = buttons->addButton(QStringLiteral("Skip Archive"), QDialogButtonBox::ActionRole);
    QPushButton* skipAll =
        buttons->addButton(QStringLiteral("Skip All Encrypted"), QDialogButtonBox::ActionRole);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, [this] { finish(PasswordReply::Choice::Ok); });
    connect(skip, &QPushButton::clicked, this, [this] { finish(PasswordReply::Choice::SkipArchive); });
    connect(skipAll, &QPushButton::clicked, this, [this] { finish(PasswordReply::Choice::SkipAll); });
    layout->addWidget(buttons);
    setMinimumWidth(fontMetrics().averageCharWidth() * 60);
    field_->setFocus();
}

PasswordDialog::~PasswordDialog() {
    // What was typed goes with the dialog.
    QString typed = field_->text();
    typed.fill(QChar(0));
    field_->clear();
}

void PasswordDialog::finish(PasswordReply::Choice choice) {
    reply_.choice = choice;
    if (choice == PasswordReply::Choice::Ok)
        reply_.password = field_->text();
    if (choice == PasswordReply::Choice::Ok)
        accept();
    else
        reject();
}

} // namespace quillmere
