#include "message_boxes.h"

#include "clash_dialog.h"
#include "password_dialog.h"
#include "report_window.h"

#include <QMessageBox>
#include <QPushButton>

namespace quillmere {

Answer MessageBoxes::show(QWidget* parent, const Message& message) {
    QMessageBox box(parent);
    box.setWindowTitle(message.title);
    box.setText(message.text);
    box.setInformativeText(message.informativeText);
    box.setDetailedText(message.detailedText);
    switch (message.icon) {
    case Message::Icon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case Message::Icon::Information:
        box.setIcon(QMessageBox::Information);
        break;
    case Message::Icon::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case Message::Icon::Critical:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    QPushButton* report = nullptr;
    if (message.buttons == Message::Buttons::RetryCancel) {
        box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Retry);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
        box.setDefaultButton(QMessageBox::Ok);
        if (message.buttons == Message::Buttons::OkReport)
            report = box.addButton(QStringLiteral("Show Report"), QMessageBox::ActionRole);
    }
    box.setWindowModality(Qt::ApplicationModal);
    // A sentence of counts reads on two lines, not five: the box is given room for it.
    if (!message.informativeText.isEmpty())
        box.setStyleSheet(QStringLiteral("QLabel#qt_msgbox_label, QLabel#qt_msgbox_informativelabel "
                                         "{ min-width: %1px; }")
                              .arg(box.fontMetrics().averageCharWidth() * 48));
    const int answer = box.exec();
    if (report && box.clickedButton() == report)
        return Answer::ShowReport;
    switch (answer) {
    case QMessageBox::Retry:
        return Answer::Retry;
    case QMessageBox::Cancel:
        return Answer::Cancel;
    default:
        return Answer::Ok;
    }
}

PasswordReply MessageBoxes::askPassword(QWidget* parent, const PasswordPrompt& prompt) {
    PasswordDialog dialog(prompt, parent);
    dialog.exec();
    return dialog.reply();
}

void MessageBoxes::showReport(QWidget* parent, const ReportView& view) {
    ReportWindow window(view, parent);
    window.exec();
}

ClashReply MessageBoxes::askClashes(QWidget* parent, const ClashPrompt& prompt) {
    ClashDialog dialog(prompt, parent);
    dialog.exec();
    return dialog.reply();
}

} // namespace quillmere
