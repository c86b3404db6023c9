#include "widgets/dialogs.h"

#include "widgets/window_setup.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

namespace {

// QMessageBox answers its own close button with the escape button. The confirmation must tell
// the two apart, so the box notes a close that comes before any button was clicked.
class ConfirmationBox final : public QMessageBox
{
public:
    using QMessageBox::QMessageBox;
    bool closedByFrame() const { return m_closedByFrame; }

protected:
    void closeEvent(QCloseEvent *event) override
    {
        if (!clickedButton())
            m_closedByFrame = true;
        QMessageBox::closeEvent(event);
    }

private:
    bool m_closedByFrame = false;
};

// The window that asked takes the keyboard back once the box has gone; left to the window
// manager, the focus may go to the veil beneath.
void GiveFocusBack(QWidget *parent)
{
    QWidget *window = parent ? parent->window() : nullptr;
    if (window && window->isVisible() && !(window->windowFlags() & Qt::WindowDoesNotAcceptFocus))
        window->activateWindow();
}

class MessageBoxDialogs final : public Dialogs
{
public:
    ConfirmAnswer confirm(QWidget *parent, const QString &text) override
    {
        ConfirmationBox box(QMessageBox::Question, QStringLiteral("確認"), text,
                            QMessageBox::NoButton, parent);
        box.setTextFormat(Qt::PlainText);
        if (DrawsOwnTitleBars())
            AddOwnTitleBar(&box);
        QPushButton *yes = box.addButton(QStringLiteral("はい(&Y)"), QMessageBox::YesRole);
        QPushButton *no = box.addButton(QStringLiteral("いいえ(&N)"), QMessageBox::NoRole);
        box.setDefaultButton(yes);
        box.setEscapeButton(no);
        RefuseMinimising(&box);
        box.exec();
        GiveFocusBack(parent);
        if (box.closedByFrame())
            return ConfirmAnswer::Closed;
        if (box.clickedButton() == yes)
            return ConfirmAnswer::Yes;
        if (box.clickedButton() == no)
            return ConfirmAnswer::No;
        return ConfirmAnswer::Closed;
    }

    void information(QWidget *parent, const QString &text) override
    {
        showOk(QMessageBox::Information, QStringLiteral("情報"), text, parent);
    }

    void error(const QString &caption, const QString &text) override
    {
        // The failure may come from any handler; the window in front is the natural owner, so
        // the box appears over it rather than behind a window that stays on top.
        showOk(QMessageBox::Critical, caption, text, QApplication::activeWindow());
    }

private:
    static void showOk(QMessageBox::Icon icon, const QString &caption, const QString &text,
                       QWidget *parent)
    {
        QMessageBox box(icon, caption, text, QMessageBox::NoButton, parent);
        // Texts can carry what a server sent; they are shown as they are, never as markup.
        box.setTextFormat(Qt::PlainText);
        if (DrawsOwnTitleBars())
            AddOwnTitleBar(&box);
        QPushButton *ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        box.setDefaultButton(ok);
        box.setEscapeButton(ok);
        RefuseMinimising(&box);
        box.exec();
        GiveFocusBack(parent);
    }
};

MessageBoxDialogs g_messageBoxDialogs;
Dialogs *g_dialogs = &g_messageBoxDialogs;

} // namespace

Dialogs *SetDialogs(Dialogs *dialogs)
{
    Dialogs *previous = g_dialogs;
    g_dialogs = dialogs ? dialogs : &g_messageBoxDialogs;
    return previous;
}

ConfirmAnswer AskConfirmation(QWidget *parent, const QString &text)
{
    return g_dialogs->confirm(parent, text);
}

void ShowInformation(QWidget *parent, const QString &text)
{
    g_dialogs->information(parent, text);
}

void ShowErrorBox(const QString &message)
{
    const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    g_dialogs->error(ApplicationTitle(exe), ErrorBoxText(message));
}

QString ApplicationTitle(const QString &executableFileName)
{
    QString title = executableFileName.section(QLatin1Char('.'), 0, 0);
    if (title.isEmpty())
        return title;
    return title.left(1) + title.mid(1).toLower();
}

QString ErrorBoxText(const QString &message)
{
    if (message.isEmpty())
        return message;
    // Compare whole characters: the last one may be a surrogate pair.
    const QList<uint> ucs4 = message.right(2).toUcs4();
    if (ucs4.last() > u'.')
        return message + QLatin1Char('.');
    return message;
}
