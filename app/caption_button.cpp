#include "caption_button.h"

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
}

} // namespace quillmere
