/*
 * Turns a plain label into a link by restyling it and attaching an event filter, which pairs a
 * left press with a release inside the label and then calls the stored callback.
 */
#include "widgets/link_label.h"

#include <QColor>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QMouseEvent>
#include <QObject>

namespace {

class LabelClickFilter : public QObject
{
public:
    // The label, as parent, owns the filter and deletes it.
    LabelClickFilter(QLabel *label, std::function<void()> onClick)
        : QObject(label)
        , m_label(label)
        , m_onClick(std::move(onClick))
    {
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_label)
            return false;
        if (event->type() == QEvent::MouseButtonPress) {
            // A press of another button clears the flag, so a left release after it makes no
            // click.
            m_pressed = static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton;
        } else if (event->type() == QEvent::MouseButtonRelease) {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            const bool click = m_pressed && mouse->button() == Qt::LeftButton
                && m_label->rect().contains(mouse->position().toPoint());
            // Cleared before the callback runs, so a nested event loop there starts with no press
            // pending.
            m_pressed = false;
            if (click)
                m_onClick();
        }
        return false;
    }

private:
    QLabel *m_label;
    std::function<void()> m_onClick;
    bool m_pressed = false;
};

} // namespace

void MakeLink(QLabel *label, std::function<void()> onClick)
{
    QFont underlined = label->font();
    underlined.setUnderline(true);
    label->setFont(underlined);
    // clNavy: (0, 0, 128).
    QPalette navy = label->palette();
    navy.setColor(QPalette::WindowText, QColor(0, 0, 128));
    label->setPalette(navy);
    label->installEventFilter(new LabelClickFilter(label, std::move(onClick)));
}
