#include "deliverable.h"
#include "form2.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const quillmere::Deliverable& deliverable = quillmere::thisDeliverable();
    QApplication::setApplicationName(deliverable.applicationTitle);
    QApplication::setDesktopFileName(QStringLiteral("org.quillmere.Unzipper"));
    quillmere::MessageBoxes messages;
    quillmere::Form2 window(deliverable, messages);
    window.show();
    return app.exec();
}
