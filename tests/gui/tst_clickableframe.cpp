/*
 * Checks that a press on the frame emits clicked() and goes no further, while a press beside it
 * still reaches the parent.
 */
#include "clickableframe.h"

#include <QtTest>

namespace {
// A parent that counts the presses that reach it.
class Parent : public QWidget
{
public:
    int presses = 0;

protected:
    // Qt hands a mouse press that a child ignores on to its parent, so this counter shows whether
    // the frame accepted it.
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};
} // namespace

class TestClickableFrame : public QObject
{
    Q_OBJECT

private slots:
    void pressClicksAndStaysWithTheFrame();
};

void TestClickableFrame::pressClicksAndStaysWithTheFrame()
{
    Parent parent;
    parent.resize(200, 100);
    auto *frame = new ClickableFrame(&parent);
    frame->setGeometry(10, 10, 100, 50);
    parent.show();
    // A frame that became a window of its own would also keep presses from the parent and make the
    // test meaningless.
    QVERIFY(!frame->isWindow());
    QSignalSpy clicked(frame, &ClickableFrame::clicked);

    QTest::mousePress(frame, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
    QTest::mouseRelease(frame, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
    QTest::mousePress(frame, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    // Two presses but one release: the count follows the presses, with either button.
    QCOMPARE(clicked.count(), 2);
    QCOMPARE(parent.presses, 0);

    // Beside the frame the parent gets its press as usual.
    QTest::mousePress(&parent, Qt::LeftButton, Qt::NoModifier, QPoint(150, 80));
    QCOMPARE(parent.presses, 1);
}

QTEST_MAIN(TestClickableFrame)
#include "tst_clickableframe.moc"
