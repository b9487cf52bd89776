#include "password_dialog.h"

#include "window/controls/focus_frame.h"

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
    setButtonFocusFrames(this);
    field_->setFocus();
}

PasswordDialog::~PasswordDialog() {
    // What was typed goes with the dialog.
    wipeField();
}

void PasswordDialog::wipeField() {
    // The field's text is taken once; its buffer is shared with the field's own (implicit sharing), so it
    // is overwritten in place, not through data(), which would detach and wipe only a fresh copy. All of
    // the buffer: characters deleted while typing stay beyond its end. A text that is not on the heap (a
    // literal set by a test) holds nothing typed. What the field kept besides (the memory of its undo
    // steps, the key events) is beyond reach.
    QString typed = field_->text();
    QString::DataPointer& buffer = typed.data_ptr();
    if (buffer.isMutable())
        wipeBytes(const_cast<QChar*>(typed.constData()) - buffer.freeSpaceAtBegin(),
                  static_cast<std::size_t>(buffer.constAllocatedCapacity()) * sizeof(QChar));
    field_->setText(QString()); // unlike clear(), drops the field's undo steps too
}

void PasswordDialog::finish(PasswordReply::Choice choice) {
    reply_.choice = choice;
    if (choice == PasswordReply::Choice::Ok) {
        const QString typed = field_->text();
        reply_.password = utf8Secret(reinterpret_cast<const char16_t*>(typed.constData()),
                                     static_cast<std::size_t>(typed.size()));
    }
    wipeField();
    if (choice == PasswordReply::Choice::Ok)
        accept();
    else
        reject();
}

} // namespace quillmere
