#include "message_boxes.h"

#include "clash_dialog.h"
#include "password_dialog.h"
#include "report_window.h"
#include "window/controls/focus_frame.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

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
    QPushButton* open = nullptr;
    if (message.buttons == Message::Buttons::RetryCancel) {
        box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Retry);
        box.setEscapeButton(QMessageBox::Cancel);
    } else {
        QPushButton* ok = box.addButton(QMessageBox::Ok);
        box.setDefaultButton(ok);
        if (message.buttons == Message::Buttons::OkReport ||
            message.buttons == Message::Buttons::OkReportOpen)
            report = box.addButton(QStringLiteral("Show Report"), QMessageBox::ActionRole);
        if (message.buttons == Message::Buttons::OkOpen || message.buttons == Message::Buttons::OkReportOpen)
            open = box.addButton(QStringLiteral("Open Folder"), QMessageBox::ActionRole);
        // With a button of its own beside OK, the box would find no escape button and could then be
        // closed neither by Escape nor by the title bar: both act as OK.
        box.setEscapeButton(ok);
    }
    box.setWindowModality(Qt::ApplicationModal);
    // A sentence of counts reads on two lines, not five: the box is given room for it. A box of a few
    // words still has room for its title.
    box.setStyleSheet(
        QStringLiteral("QLabel#qt_msgbox_label, QLabel#qt_msgbox_informativelabel "
                       "{ min-width: %1px; }")
            .arg(box.fontMetrics().averageCharWidth() * (message.informativeText.isEmpty() ? 28 : 48)));
    setButtonFocusFrames(&box);
    const int answer = box.exec();
    if (report && box.clickedButton() == report)
        return Answer::ShowReport;
    if (open && box.clickedButton() == open)
        return Answer::OpenFolder;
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

bool MessageBoxes::openFolder(QWidget*, const std::string& folder) {
    return QDesktopServices::openUrl(folderUrl(folder));
}

QUrl folderUrl(const std::string& folder) {
    const QByteArray bytes = QByteArray::fromStdString(folder);
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() == bytes)
        return QUrl::fromLocalFile(text);
    // A name that is not UTF-8 travels percent-encoded, byte for byte, as file URLs carry such names.
    return QUrl::fromEncoded("file://" + bytes.toPercentEncoding("/"), QUrl::StrictMode);
}

} // namespace quillmere
