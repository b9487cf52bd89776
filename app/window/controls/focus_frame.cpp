#include "focus_frame.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QPainter>
#include <QPen>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>

namespace quillmere {
namespace {

// The application's style, with the frame drawn over a focused push button, as the window's own buttons
// draw it.
class ButtonFocusStyle : public QProxyStyle {
  public:
    using QProxyStyle::QProxyStyle;

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        QProxyStyle::drawControl(element, option, painter, widget);
        if (element != CE_PushButton || !(option->state & State_HasFocus))
            return;
        painter->save();
        painter->setPen(QPen(option->palette.color(QPalette::Active, QPalette::Highlight), 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(option->rect.adjusted(2, 2, -2, -2));
        painter->restore();
    }
};

QStyle* buttonFocusStyle() {
    // One for all dialogs, living as long as the application.
    static QStyle* const style = [] {
        auto* made = new ButtonFocusStyle(QStyleFactory::create(QApplication::style()->name()));
        made->setParent(qApp);
        return made;
    }();
    return style;
}

} // namespace

void setFocusFrame(QAbstractScrollArea* list) {
    // Border and padding add up to the same in both states: the viewport is placed once, and a wider
    // focused border would lie under it, showing one pixel of the two.
    // Two pixels at 96 dpi, wider with a larger font setting.
    const int width = std::max(2, (list->logicalDpiY() * 2 + 48) / 96);
    list->setStyleSheet(
        QStringLiteral("QAbstractScrollArea { border: 1px solid palette(mid); padding: %1px; }"
                       "QAbstractScrollArea:focus { border: %2px solid palette(highlight); "
                       "padding: 0px; }")
            .arg(width - 1)
            .arg(width));
}

void setButtonFocusFrames(QWidget* dialog) {
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        button->setStyle(buttonFocusStyle());
}

} // namespace quillmere
