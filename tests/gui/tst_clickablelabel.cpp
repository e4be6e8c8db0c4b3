/*
 * Checks that the label emits clicked() once for a press of the left, right or middle button, and
 * that it takes its starting text from the constructor.
 */
#include "clickablelabel.h"

#include <QtTest>

class TestClickableLabel : public QObject
{
    Q_OBJECT

private slots:
    void pressOfAnyButtonClicksOnce_data();
    void pressOfAnyButtonClicksOnce();
    void startsWithTheGivenText();
};

void TestClickableLabel::pressOfAnyButtonClicksOnce_data()
{
    // The button travels as an int, which needs no metatype declaration, and is cast back where it
    // is used.
    QTest::addColumn<int>("button");
    QTest::newRow("left") << int(Qt::LeftButton);
    QTest::newRow("right") << int(Qt::RightButton);
    QTest::newRow("middle") << int(Qt::MiddleButton);
}

void TestClickableLabel::pressOfAnyButtonClicksOnce()
{
    QFETCH(int, button);
    ClickableLabel label(nullptr);
    label.resize(100, 30);
    label.show();
    // The spy is attached before the press because it records only what is emitted after its
    // creation.
    QSignalSpy clicked(&label, &ClickableLabel::clicked);
    QTest::mousePress(&label, Qt::MouseButton(button), Qt::NoModifier, QPoint(10, 10));
    QCOMPARE(clicked.count(), 1);
    QTest::mouseRelease(&label, Qt::MouseButton(button), Qt::NoModifier, QPoint(10, 10));
    QCOMPARE(clicked.count(), 1); // on the press, not on the release
}

void TestClickableLabel::startsWithTheGivenText()
{
    QCOMPARE(ClickableLabel(nullptr, QStringLiteral("E-mail")).text(), QStringLiteral("E-mail"));
    // Without a second argument the label starts with no text.
    QCOMPARE(ClickableLabel(nullptr).text(), QString());
}

QTEST_MAIN(TestClickableLabel)
#include "tst_clickablelabel.moc"
