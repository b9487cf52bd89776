#include "dialog_keys.h"

#include <QAction>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace quillmere {
namespace {

bool isEnter(QEvent* event) {
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// Takes Enter in a field: the line edit passes it on to its dialog, which would press a button.
class EnterStays : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!isEnter(event))
            return QObject::eventFilter(watched, event);
        static_cast<QLineEdit*>(watched)->event(event); // returnPressed, as the field's users expect
        event->accept();
        return true;
    }
};

class EnterPresses : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!isEnter(event))
            return QObject::eventFilter(watched, event);
        auto* button = static_cast<QPushButton*>(watched);
        if (!static_cast<QKeyEvent*>(event)->isAutoRepeat() && button->isEnabled())
            button->click();
        return true;
    }
};

} // namespace

void keepEnterInField(QLineEdit* field) {
    field->installEventFilter(new EnterStays(field));
}

void pressOnEnter(QPushButton* button) {
    button->installEventFilter(new EnterPresses(button));
}

void nameClearButton(QLineEdit* field, const QString& name) {
    // The clear button is the field's own tool button, showing its clear action.
    for (QAction* action : field->actions())
        if (action->objectName() == QLatin1String("_q_qlineeditclearaction")) {
            action->setText(name);
            action->setToolTip(name);
        }
    for (QToolButton* button : field->findChildren<QToolButton*>()) {
        button->setAccessibleName(name);
        button->setToolTip(name);
    }
}

} // namespace quillmere
