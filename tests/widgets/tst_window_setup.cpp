/*
 * Shows real windows and checks the helpers that adjust their behaviour: centring, work after the
 * first paint, forgetting the pointer, an own title bar, ignoring Esc, and labels that act as
 * links. Each helper is applied before its window is shown, since most of them act on showing,
 * hiding or later input. The tests wait for exposure before they measure or send input, because a
 * window system may show a window some time after show() returns.
 */
#include "widgets/link_label.h"
#include "widgets/window_setup.h"

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QToolButton>
#include <QWindow>
#include <QtTest>

// Lets the enum travel in a QVariant, which the test data columns and QFETCH rely on.
Q_DECLARE_METATYPE(CentreArea)

class TestWindowSetup : public QObject
{
    Q_OBJECT

private slots:
    void centresOnTheFirstShowingOnly_data()
    {
        QTest::addColumn<CentreArea>("area");
        QTest::addColumn<QRect>("geometry");
        const QScreen *screen = QGuiApplication::primaryScreen();
        QTest::newRow("primary screen") << CentreArea::PrimaryScreen << screen->geometry();
        // With a single monitor both rows give the same rectangle; they differ only where the
        // desktop spans several.
        QTest::newRow("all monitors") << CentreArea::Desktop << screen->virtualGeometry();
    }
    void centresOnTheFirstShowingOnly()
    {
        QFETCH(CentreArea, area);
        QFETCH(QRect, geometry);
        QWidget window;
        window.setFixedSize(290, 213);
        CentreWhenFirstShown(&window, area);

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // On an 800 x 800 screen at the origin this is (800 - 290) / 2 = 255 and (800 - 213) / 2 =
        // 293, rounded down.
        QCOMPARE(window.pos(),
                 QPoint(geometry.x() + (geometry.width() - 290) / 2,
                        geometry.y() + (geometry.height() - 213) / 2));

        // Stands for a player moving the window: the second showing must leave it there and not
        // centre it again.
        window.move(3, 4);
        window.hide();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.pos(), QPoint(3, 4));
    }

    void neverAboveOrLeftOfTheOrigin()
    {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QWidget window;
        // Plain centring would give -100 / 2 = -50 and -50 / 2 = -25 on a screen at the origin, so
        // both coordinates have to be raised to 0.
        window.setFixedSize(screen.width() + 100, screen.height() + 50);
        CentreWhenFirstShown(&window, CentreArea::PrimaryScreen);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.pos(), QPoint(0, 0));
    }

    // The window's own area is all covered by a child, as the splash's is by its frame.
    void workRunsOnceTheFirstFrameIsOnScreen()
    {
        QWidget window;
        window.resize(200, 100);
        auto *cover = new QWidget(&window);
        cover->setAutoFillBackground(true);
        cover->setGeometry(0, 0, 200, 100);
        int runs = 0;
        bool exposedAtRun = false;
        // The deadline of an hour cannot pass during the test, so a run can only come from the
        // paint.
        RunAfterFirstPaint(&window, std::chrono::hours(1), [&] {
            ++runs;
            // Recorded inside the work, as the state at that moment is what counts. windowHandle()
            // is null until the window has a native one.
            exposedAtRun = window.windowHandle() && window.windowHandle()->isExposed();
        });
        // Gives work queued too early a chance to run, so that the zero below means something.
        QCoreApplication::processEvents();
        QCOMPARE(runs, 0);

        window.show();
        QTRY_COMPARE(runs, 1);
        QVERIFY(exposedAtRun);
        // Another showing must not run the work a second time.
        window.hide();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();
        QCOMPARE(runs, 1);
    }

    void workRunsAtTheDeadlineWithoutAShowing()
    {
        QWidget window;
        int runs = 0;
        // The window is never shown, so only the 20 ms deadline can start the work; QTRY_COMPARE
        // keeps processing events until it does.
        RunAfterFirstPaint(&window, std::chrono::milliseconds(20), [&] { ++runs; });
        QTRY_COMPARE(runs, 1);
        QVERIFY(!window.isVisible());
    }

    // A flat button left under the pointer when its window was hidden comes back without its
    // hover frame; the pointer's next move over it draws the frame again.
    void hidingForgetsThePointer()
    {
        QWidget window;
        window.setFixedSize(200, 100);
        auto *button = new QToolButton(&window);
        button->setAutoRaise(true);
        button->setGeometry(10, 10, 80, 30);
        ForgetPointerWhenHidden(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The pointer first rests outside the button, so that the next move enters it. That
        // position is relative to the button and lies in its middle.
        QTest::mouseMove(&window, QPoint(150, 80));
        QTest::mouseMove(button, QPoint(40, 15));
        QTRY_VERIFY(button->underMouse());

        window.hide();
        // Checked straight after hide(), without processing events: the state has to be cleared by
        // the hiding itself.
        QVERIFY(!button->underMouse());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!button->underMouse());
    }

    // A window of fixed size with controls at fixed places keeps its client area below the bar;
    // a window with a layout keeps it through the layout. The bar shows the title, and a close
    // button only where the window has one.
    void ownTitleBarKeepsTheClientArea()
    {
        // CustomizeWindowHint drops the default hints, so this dialog has a title but no close
        // button, and its bar must have none either.
        QDialog fixed(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        fixed.setWindowTitle(QStringLiteral("Hakodrop ranking top30"));
        fixed.setFixedSize(290, 613);
        auto *control = new QPushButton(QStringLiteral("close"), &fixed);
        control->setGeometry(241, 587, 45, 22);
        AddOwnTitleBar(&fixed);
        QVERIFY(fixed.windowFlags() & Qt::FramelessWindowHint);
        // The bar's height is taken from how much the window grew. With a bar of 20 the window
        // would be 633 high and the control would move from y = 587 to 607.
        const int bar = fixed.height() - 613;
        QVERIFY(bar >= 16);
        QCOMPARE(fixed.width(), 290);
        QCOMPARE(fixed.minimumSize(), fixed.maximumSize());
        QCOMPARE(control->geometry(), QRect(241, 587 + bar, 45, 22));
        fixed.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fixed));
        QVERIFY(!fixed.findChild<QToolButton *>(QStringLiteral("titleBarClose")));
        // The title is drawn on the bar: dark text on its light face.
        const QImage title = fixed.grab(QRect(0, 0, 290, bar)).toImage();
        // Counts the pixels darker than grey level 100; more than 50 of them are taken as drawn
        // text.
        int ink = 0;
        for (int y = 0; y < title.height(); ++y)
            for (int x = 0; x < title.width(); ++x)
                ink += qGray(title.pixel(x, y)) < 100;
        QVERIFY2(ink > 50, qPrintable(QString::number(ink)));

        QMessageBox box(QMessageBox::Question, QStringLiteral("確認"), QStringLiteral("?"));
        box.addButton(QMessageBox::Ok);
        AddOwnTitleBar(&box);
        bool closed = false;
        connect(&box, &QDialog::finished, [&closed] { closed = true; });
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        // The same height as on the fixed window, but reserved as a margin, which the box's layout
        // keeps clear.
        QCOMPARE(box.contentsMargins().top(), bar);
        // The bar itself lies in that margin and is left out; hidden children have no place that
        // matters.
        for (QWidget *child : box.findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (child->isVisible() && child->objectName() != QStringLiteral("titleBar"))
                QVERIFY2(child->y() >= bar, qPrintable(child->metaObject()->className()));
        }
        auto *close = box.findChild<QToolButton *>(QStringLiteral("titleBarClose"));
        QVERIFY(close);
        QTest::mouseClick(close, Qt::LeftButton);
        QTRY_VERIFY(closed);
    }

    // Esc neither rejects nor closes; every other key still reaches the dialog.
    void escapeDoesNothing()
    {
        QDialog dialog;
        auto *ok = new QPushButton(QStringLiteral("OK"), &dialog);
        // As the default button it takes Return, which shows below that keys other than Esc still
        // work.
        ok->setDefault(true);
        connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
        IgnoreEscape(&dialog);
        // Set up before the dialog is shown, so that no finish can go unrecorded.
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(dialog.isVisible());
        QCOMPARE(finished.size(), 0);

        QTest::keyClick(&dialog, Qt::Key_Return);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toInt(), int(QDialog::Accepted));
    }

    void linkLooksLikeALinkAndClicksLikeAButton()
    {
        QWidget window;
        auto *link = new QLabel(QStringLiteral("ただいまのトップ"), &window);
        link->setGeometry(10, 10, 200, 20);
        int clicks = 0;
        MakeLink(link, [&clicks] { ++clicks; });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QVERIFY(link->font().underline());
        QCOMPARE(link->palette().color(QPalette::WindowText), QColor(0, 0, 128));

        QTest::mouseClick(link, Qt::LeftButton);
        QCOMPARE(clicks, 1);
        QTest::mouseClick(link, Qt::RightButton);
        // Pressed inside but released outside at (-5, -5): like a button, the link treats this as
        // a change of mind. The right button does not count either, so clicks stays at 1.
        QTest::mousePress(link, Qt::LeftButton);
        QTest::mouseRelease(link, Qt::LeftButton, {}, QPoint(-5, -5));
        QCOMPARE(clicks, 1);
    }
};

QTEST_MAIN(TestWindowSetup)
#include "tst_window_setup.moc"
