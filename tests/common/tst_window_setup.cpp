/*
 * Exercises the window helpers on real widgets: centring at the first showing, Escape ignored by a
 * dialog, and a label that acts as a link. Each case builds its own widgets, applies the helper
 * before show() and waits for exposure before it checks positions or sends input. The centring
 * case is table-driven, and its data function supplies both the area and the rectangle from which
 * the expected position is computed.
 */
#include "common/link_label.h"
#include "common/window_setup.h"

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

// Makes CentreArea known to Qt's meta-type system, which addColumn() and QFETCH use to carry the
// test data.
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
        // Integer halves: on a 1920 x 1080 screen at the origin this is x = 1630 / 2 = 815 and y =
        // 867 / 2 = 433.
        QCOMPARE(window.pos(),
                 QPoint(geometry.x() + (geometry.width() - 290) / 2,
                        geometry.y() + (geometry.height() - 213) / 2));

        // Takes the window off its centred place; a second centring at the next show() would
        // overwrite (3, 4).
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
        // Plain centring on a screen at the origin would give x = -100 / 2 = -50 and y = -50 / 2 =
        // -25; both must be held at 0.
        window.setFixedSize(screen.width() + 100, screen.height() + 50);
        CentreWhenFirstShown(&window, CentreArea::PrimaryScreen);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.pos(), QPoint(0, 0));
    }

    // Esc neither rejects nor closes; every other key still reaches the dialog.
    void escapeDoesNothing()
    {
        QDialog dialog;
        auto *ok = new QPushButton(QStringLiteral("OK"), &dialog);
        ok->setDefault(true);
        connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
        IgnoreEscape(&dialog);
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(dialog.isVisible());
        QCOMPARE(finished.size(), 0);

        // Return clicks the default button, which is wired to accept(), so this shows that other
        // keys pass the filter.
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
        // A right click does not count, and neither does a left press released outside the label.
        QTest::mouseClick(link, Qt::RightButton);
        QTest::mousePress(link, Qt::LeftButton);
        QTest::mouseRelease(link, Qt::LeftButton, {}, QPoint(-5, -5));
        QCOMPARE(clicks, 1);
    }
};

QTEST_MAIN(TestWindowSetup)
#include "tst_window_setup.moc"
