#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

// The play panel: a white panel with a lowered outer and a raised inner 1-pixel bevel, whose
// caption is drawn centred behind its child boxes. A click is a left press on the panel itself
// released inside it; the second press of a double-click starts no click.
class StagePanel : public QWidget
{
    Q_OBJECT
public:
    explicit StagePanel(QWidget *parent = nullptr);

    QString caption() const { return m_caption; }
    void setCaption(const QString &caption);
    // The caption's face and size come from font(); only its colour and weight change in play.
    QColor captionColor() const { return m_captionColor; }
    bool captionBold() const { return m_captionBold; }
    void setCaptionStyle(const QColor &color, bool bold);

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QString m_caption;
    QColor m_captionColor;
    bool m_captionBold = false;
    // A left press on the panel itself is waiting for its release.
    bool m_leftPressed = false;
};
