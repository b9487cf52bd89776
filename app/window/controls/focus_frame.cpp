#include "focus_frame.h"

#include <QAbstractScrollArea>

namespace quillmere {

void setFocusFrame(QAbstractScrollArea* list) {
    list->setStyleSheet(
        QStringLiteral("QAbstractScrollArea { border: 1px solid palette(mid); }"
                       "QAbstractScrollArea:focus { border: 2px solid palette(highlight); }"));
}

} // namespace quillmere
