#include "cli/command_line.h"
#include "system/descriptor_limit.h"
#include "window/deliverable.h"
#include "window/dialogs/message_boxes.h"
#include "window/form2.h"
#include "window/run_end_notice.h"

#include <QApplication>
#include <QIcon>

#include <chrono>
#include <cstdio>

int main(int argc, char* argv[]) {
    quillmere::raiseDescriptorLimit();
    const quillmere::Deliverable& deliverable = quillmere::thisDeliverable();
    const QByteArray title = deliverable.applicationTitle.toUtf8();
    if (const auto exitCode =
            quillmere::handleCommandLine(argc, argv, deliverable.program, title.constData(), stdout, stderr))
        return *exitCode;
    // A session bus that takes connections and then hangs would freeze the window before it shows (Qt's
    // accessibility waits for it on this thread): it is hidden from Qt, and from the notices, for this run.
    if (const QString bus = quillmere::sessionBusAddress();
        !bus.isEmpty() && quillmere::sessionBusHangs(bus, std::chrono::seconds(1)))
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/hung-session-bus");
    QApplication app(argc, argv);
    QApplication::setApplicationName(deliverable.applicationTitle);
    QApplication::setDesktopFileName(QString::fromLatin1(deliverable.desktopFile));
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
    quillmere::MessageBoxes messages;
    quillmere::Form2 window(deliverable, messages);
    quillmere::DesktopNotice notice;
    window.setRunEndNotice(&notice);
    window.show();
    return app.exec();
}
