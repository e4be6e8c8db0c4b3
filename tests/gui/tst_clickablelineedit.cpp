/*
 * Moves the keyboard focus through three fields and checks that the middle one reports gaining and
 * losing it, once each, and stays silent while text is typed.
 */
#include "clickablelineedit.h"

#include <QLineEdit>
#include <QVBoxLayout>
#include <QtTest>

class TestClickableLineEdit : public QObject
{
    Q_OBJECT

private slots:
    void reportsFocusChangesButNotTyping();
};

void TestClickableLineEdit::reportsFocusChangesButNotTyping()
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *before = new QLineEdit(&window);
    auto *edit = new ClickableLineEdit(&window);
    // Tab follows the order in which the widgets were created, so the focus goes from before to
    // edit to after.
    auto *after = new QLineEdit(&window);
    layout->addWidget(before);
    layout->addWidget(edit);
    layout->addWidget(after);
    window.show();
    // Qt gives the keyboard focus only within an active window, so the test waits for activation
    // before it sets any focus.
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    before->setFocus();
    QTRY_VERIFY(before->hasFocus());

    QStringList events;
    // Connected once the first field has the focus, so nothing from the set-up enters the list.
    connect(edit, &ClickableLineEdit::focusIn, this, [&] { events << "focusIn"; });
    connect(edit, &ClickableLineEdit::focusOut, this, [&] { events << "focusOut"; });

    QTest::keyClick(before, Qt::Key_Tab);
    QTRY_VERIFY(edit->hasFocus());
    QCOMPARE(events, QStringList{"focusIn"});

    QTest::keyClicks(edit, QStringLiteral("user@example.test"));
    QCOMPARE(edit->text(), QStringLiteral("user@example.test"));
    QCOMPARE(events, QStringList{"focusIn"});

    QTest::keyClick(edit, Qt::Key_Tab);
    QTRY_VERIFY(after->hasFocus());
    QCOMPARE(events, (QStringList{"focusIn", "focusOut"}));
}

QTEST_MAIN(TestClickableLineEdit)
#include "tst_clickablelineedit.moc"
