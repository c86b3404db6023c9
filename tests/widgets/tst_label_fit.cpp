/*
 * Changes the text of two labels and fits them again, checking that each takes its size hint while
 * the edge it is anchored by stays where it was.
 */
#include "widgets/label_fit.h"

#include <QLabel>
#include <QtTest>

class TestLabelFit : public QObject
{
    Q_OBJECT

private slots:
    void keepsTheNamedEdge()
    {
        QWidget parent;
        parent.resize(600, 600);
        QLabel right(QStringLiteral("獲得ポイント： 0 ポイント"), &parent);
        right.setAlignment(Qt::AlignRight);
        right.setGeometry(377, 50, 212, 21);
        QLabel left(QStringLiteral("今回のあなたの獲得ポイントは、 0 ポイントでした。"), &parent);
        left.setGeometry(10, 20, 256, 12);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));

        // The long number comes first and the short one second, so each label is fitted to both,
        // the second time from the size the first fit left.
        for (const QString &number : {QStringLiteral("1234567"), QStringLiteral("0")}) {
            right.setText(QStringLiteral("獲得ポイント： %1 ポイント").arg(number));
            FitLabel(&right, KeepEdge::Right);
            // QRect::right() is x + width - 1, here 588, the edge set by the first geometry.
            QCOMPARE(right.geometry().right(), 377 + 212 - 1);
            QCOMPARE(right.y(), 50);
            QCOMPARE(right.size(), right.sizeHint());

            left.setText(
                QStringLiteral("今回のあなたの獲得ポイントは、 %1 ポイントでした。").arg(number));
            // Without a second argument the left edge is kept, so the position must not move.
            FitLabel(&left);
            QCOMPARE(left.pos(), QPoint(10, 20));
            QCOMPARE(left.size(), left.sizeHint());
        }
        // The longer text made the label wider than the short one.
        right.setText(QStringLiteral("1234567890"));
        FitLabel(&right, KeepEdge::Right);
        const int wide = right.width();
        right.setText(QStringLiteral("1"));
        FitLabel(&right, KeepEdge::Right);
        QVERIFY(right.width() < wide);
        QCOMPARE(right.geometry().right(), 377 + 212 - 1);
    }
};

QTEST_MAIN(TestLabelFit)
#include "tst_label_fit.moc"
