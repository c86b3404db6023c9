/*
 * Sizes a label to its hint; with Right, x 100, width 50 and hint 30 give left 120.
 */
#include "widgets/label_fit.h"

#include <QLabel>

void FitLabel(QLabel *label, KeepEdge edge)
{
    const QRect before = label->geometry();
    const QSize size = label->sizeHint();
    const int left =
        edge == KeepEdge::Right ? before.x() + before.width() - size.width() : before.x();
    label->setGeometry(left, before.y(), size.width(), size.height());
}
