#include "caption_button.h"

#include <QKeyEvent>
#include <QPen>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace quillmere {
namespace {
constexpr int kMargin = 4;
constexpr int kTextFlags = Qt::AlignCenter | Qt::TextWordWrap;
} // namespace

QSize CaptionButton::sizeHint() const {
    const QRect text =
        fontMetrics().boundingRect(QRect(0, 0, width() - 2 * kMargin, 1000), kTextFlags, this->text());
    return text.size()
        .grownBy(QMargins(kMargin, kMargin, kMargin, kMargin))
        .expandedTo(QPushButton::sizeHint());
}

void CaptionButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);

    const QRect area = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    painter.drawText(area.adjusted(kMargin / 2, 0, -kMargin / 2, 0), kTextFlags, text());
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.drawRect(rect().adjusted(2, 2, -2, -2));
    }
}

void CaptionButton::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

} // namespace quillmere
