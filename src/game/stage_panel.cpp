#include "game/stage_panel.h"

#include <QMouseEvent>
#include <QPainter>

namespace {

// One 1-pixel bevel: topLeft on the top and left edges, bottomRight on the bottom and right.
void DrawBevel(QPainter &painter, const QRect &r, const QColor &topLeft, const QColor &bottomRight)
{
    painter.setPen(topLeft);
    painter.drawLine(r.left(), r.bottom(), r.left(), r.top());
    painter.drawLine(r.left(), r.top(), r.right(), r.top());
    painter.setPen(bottomRight);
    painter.drawLine(r.right(), r.top(), r.right(), r.bottom());
    painter.drawLine(r.right(), r.bottom(), r.left(), r.bottom());
}

} // namespace

StagePanel::StagePanel(QWidget *parent)
    : QWidget(parent)
    , m_captionColor(Qt::black)
{
    setAutoFillBackground(true);
}

void StagePanel::setCaption(const QString &caption)
{
    m_caption = caption;
    update();
}

void StagePanel::setCaptionStyle(const QColor &color, bool bold)
{
    m_captionColor = color;
    m_captionBold = bold;
    update();
}

void StagePanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QRect r = rect();
    const QColor shadow = palette().color(QPalette::Dark);
    const QColor highlight = palette().color(QPalette::Light);
    // Outer bevel lowered, inner bevel raised.
    DrawBevel(painter, r, shadow, highlight);
    r.adjust(1, 1, -1, -1);
    DrawBevel(painter, r, highlight, shadow);
    r.adjust(1, 1, -1, -1);

    QFont captionFont = font();
    captionFont.setBold(m_captionBold);
    painter.setFont(captionFont);
    painter.setPen(m_captionColor);
    painter.drawText(r, Qt::AlignCenter, m_caption);
}

void StagePanel::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_leftPressed = true;
    event->accept();
}

void StagePanel::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The second press of a double-click starts no click: its release must not count.
    if (event->button() == Qt::LeftButton)
        m_leftPressed = false;
    event->accept();
}

void StagePanel::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_leftPressed)
        return;
    m_leftPressed = false;
    // Released anywhere inside the panel, over one of its boxes too; outside it there is no
    // click.
    if (rect().contains(event->position().toPoint()))
        emit clicked();
}

void StagePanel::hideEvent(QHideEvent *event)
{
    // A press that outlives the panel's showing must not click it when it is shown again.
    m_leftPressed = false;
    QWidget::hideEvent(event);
}
