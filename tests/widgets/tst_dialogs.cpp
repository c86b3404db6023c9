#include "widgets/dialogs.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>

// Drives the real message boxes: each test acts on the box once it is up, as a player would.
class TestDialogs : public QObject
{
    Q_OBJECT

private:
    // Runs act on the modal box that the next call opens.
    static void whenBoxOpens(std::function<void(QMessageBox *)> act)
    {
        // On the heap because it must outlive this function; it deletes itself once it has found
        // the box.
        auto *poll = new QTimer;
        poll->setInterval(10);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
            // Null while no modal widget is up or when it is not a message box; the timer then
            // tries again 10 ms later.
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // Active as well as visible: the activation comes as an event of its own, and
            // until it has arrived the box's mnemonics (Alt+Y, Alt+N) are not yet listening.
            if (!box || !box->isVisible() || !box->isActiveWindow())
                return;
            // Stopped before act runs, so that the action happens once even if it processes
            // events. The deletion is deferred because the timer is still emitting the signal that
            // led here.
            poll->stop();
            poll->deleteLater();
            act(box);
        });
        poll->start();
    }

    static QStringList buttonTexts(QMessageBox *box)
    {
        QStringList texts;
        for (QAbstractButton *button : box->buttons())
            texts << button->text();
        // Sorted so that the comparison does not depend on the order in which the platform lays
        // out the buttons.
        texts.sort();
        return texts;
    }

private slots:
    void confirmationLooksRight()
    {
        QString caption, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QStringList buttons;
        QString defaultButton, escapeButton;
        // Capturing by reference works because the variables live in this function, which waits in
        // AskConfirmation while the action runs.
        whenBoxOpens([&](QMessageBox *box) {
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = buttonTexts(box);
            // A missing default button gives an empty string, which fails the comparison below
            // instead of crashing inside the box.
            defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
            escapeButton = box->escapeButton() ? box->escapeButton()->text() : QString();
            QTest::keyClick(box, Qt::Key_Return);
        });
        QCOMPARE(AskConfirmation(nullptr, QStringLiteral("終了しますか？")), ConfirmAnswer::Yes);
        QCOMPARE(caption, QStringLiteral("確認"));
        QCOMPARE(text, QStringLiteral("終了しますか？"));
        QCOMPARE(icon, QMessageBox::Question);
        // In sorted order, not in screen order: い (U+3044) comes before は (U+306F).
        QCOMPARE(buttons, (QStringList {QStringLiteral("いいえ(&N)"), QStringLiteral("はい(&Y)")}));
        QCOMPARE(defaultButton, QStringLiteral("はい(&Y)"));
        QCOMPARE(escapeButton, QStringLiteral("いいえ(&N)"));
    }

    void confirmationAnswers_data()
    {
        // The number selects the case in the switch of confirmationAnswers, so the two must be
        // changed together.
        QTest::addColumn<int>("action");
        QTest::addColumn<ConfirmAnswer>("answer");
        QTest::newRow("Enter") << 0 << ConfirmAnswer::Yes;
        QTest::newRow("Esc") << 1 << ConfirmAnswer::No;
        // Closing the window is told apart from refusing: Esc counts as No, the close button does
        // not.
        QTest::newRow("close button") << 2 << ConfirmAnswer::Closed;
        QTest::newRow("click No") << 3 << ConfirmAnswer::No;
        QTest::newRow("Alt+Y") << 4 << ConfirmAnswer::Yes;
        QTest::newRow("Alt+N") << 5 << ConfirmAnswer::No;
    }

    void confirmationAnswers()
    {
        QFETCH(int, action);
        QFETCH(ConfirmAnswer, answer);
        whenBoxOpens([action](QMessageBox *box) {
            switch (action) {
            case 0:
                QTest::keyClick(box, Qt::Key_Return);
                break;
            case 1:
                QTest::keyClick(box, Qt::Key_Escape);
                break;
            case 2:
                // What the title bar's close button asks of the window.
                box->close();
                break;
            case 3:
                // The button is found by its full text, mnemonic mark included; if the text
                // changed, nothing would be clicked and the box would stay open.
                for (QAbstractButton *button : box->buttons())
                    if (button->text() == QStringLiteral("いいえ(&N)"))
                        QTest::mouseClick(button, Qt::LeftButton);
                break;
            case 4:
                QTest::keyClick(box, Qt::Key_Y, Qt::AltModifier);
                break;
            case 5:
                QTest::keyClick(box, Qt::Key_N, Qt::AltModifier);
                break;
            }
        });
        QCOMPARE(AskConfirmation(nullptr, QStringLiteral("?")), answer);
    }

    void informationAndErrorBoxes()
    {
        QString caption, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QStringList buttons;
        whenBoxOpens([&](QMessageBox *box) {
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = buttonTexts(box);
            QTest::keyClick(box, Qt::Key_Return);
        });
        ShowInformation(nullptr, QStringLiteral("ランキングに登録しました。"));
        QCOMPARE(caption, QStringLiteral("情報"));
        // Shown unaltered, whereas the error box below adds a full stop to its message.
        QCOMPARE(text, QStringLiteral("ランキングに登録しました。"));
        QCOMPARE(icon, QMessageBox::Information);
        QCOMPARE(buttons, QStringList {QStringLiteral("OK")});

        // Starts at a value other than the expected one, so that PlainText can only have come from
        // the box.
        Qt::TextFormat format = Qt::AutoText;
        whenBoxOpens([&](QMessageBox *box) {
            caption = box->windowTitle();
            text = box->text();
            format = box->textFormat();
            icon = box->icon();
            buttons = buttonTexts(box);
            // With OK as its only button, the box takes Esc as that button.
            QTest::keyClick(box, Qt::Key_Escape);
        });
        // Markup in a failure's message (a server's status line) is shown as it stands.
        ShowErrorBox(QStringLiteral("<b>サーバー</b> &lt;3"));
        QCOMPARE(caption, QStringLiteral("tst_dialogs"));
        QCOMPARE(text, QStringLiteral("<b>サーバー</b> &lt;3."));
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(buttons, QStringList {QStringLiteral("OK")});
    }

    // A box that the window manager minimises comes back at once; once it has gone, the window
    // that asked has the keyboard again, not whatever the window manager picks.
    void boxesStayUpAndGiveTheFocusBack()
    {
        QWidget asker;
        asker.resize(200, 100);
        asker.show();
        asker.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&asker));
        QWidget other;
        other.resize(200, 100);
        other.show();

        bool cameBack = false;
        whenBoxOpens([&](QMessageBox *box) {
            box->setWindowState(box->windowState() | Qt::WindowMinimized);
            cameBack = QTest::qWaitFor([box] { return !box->isMinimized(); });
            // The window manager's choice once the box has gone.
            other.activateWindow();
            QTest::keyClick(box, Qt::Key_Escape);
        });
        QCOMPARE(AskConfirmation(&asker, QStringLiteral("終了しますか？")), ConfirmAnswer::No);
        QVERIFY(cameBack);
        QTRY_VERIFY(asker.isActiveWindow());
    }
};

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
