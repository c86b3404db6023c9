#pragma once

#include <QPixmap>
#include <QWidget>

class QObject;

// A picture control that takes the size of the picture it holds and reports every mouse press,
// the second press of a double-click included, with its button.
class PictureBox : public QWidget
{
    Q_OBJECT
public:
    explicit PictureBox(QWidget *parent = nullptr);

    QPixmap picture() const { return m_picture; }
    // A null picture leaves the box empty at its current size.
    void setPicture(const QPixmap &picture);

signals:
    void mouseDown(QObject *sender, Qt::MouseButton button);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QPixmap m_picture;
};
