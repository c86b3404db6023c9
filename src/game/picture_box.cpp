#include "game/picture_box.h"

#include <QMouseEvent>
#include <QPainter>

PictureBox::PictureBox(QWidget *parent)
    : QWidget(parent)
{
}

void PictureBox::setPicture(const QPixmap &picture)
{
    m_picture = picture;
    if (!m_picture.isNull())
        resize(m_picture.deviceIndependentSize().toSize());
    update();
}

void PictureBox::paintEvent(QPaintEvent *)
{
    if (m_picture.isNull())
        return;
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_picture);
}

void PictureBox::mousePressEvent(QMouseEvent *event)
{
    // Accepted whatever the button, so that a press on a box never reaches the panel under it.
    event->accept();
    emit mouseDown(this, event->button());
}

void PictureBox::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Qt delivers the second press of a double-click only as this event; it is a press all the
    // same.
    mousePressEvent(event);
}

void PictureBox::mouseReleaseEvent(QMouseEvent *event)
{
    // The release of a press on a box belongs to the box wherever it happens: it must never
    // reach the panel as the end of a click.
    event->accept();
}
