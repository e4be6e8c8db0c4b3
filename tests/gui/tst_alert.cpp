/*
 * Feeds an Alert widget status codes through its slot and checks the sentence, the picture and the
 * signals that result, then its close button. The page is built alone, without window or socket,
 * so each signal counted by a spy comes from the page itself.
 */
#include "alert.h"

#include <QLabel>
#include <QToolButton>
#include <QtTest>

namespace {
// The label's picture (a null pixmap when it shows none).
QPixmap picture(const QLabel *label)
{
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    // From Qt 5.15 on, the form that returns a pointer is deprecated in favour of this one.
    return label->pixmap(Qt::ReturnByValue);
#else
    // The older form returns a null pointer for a label without a picture, so it is tested before
    // it is read.
    return label->pixmap() ? *label->pixmap() : QPixmap();
#endif
}
} // namespace

// The alert page: each network status code, as the control-channel client delivers it.
class TestAlert : public QObject
{
    Q_OBJECT

private slots:
    void codes_data();
    void codes();
    void closeButton();
};

void TestAlert::codes_data()
{
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<QString>("expectedPicture");
    QTest::addColumn<int>("noNetwork");
    QTest::addColumn<int>("success");
    const QString noInternet = QStringLiteral("Нет доступа в интернет");
    const QString noCabinet = QStringLiteral("Личный кабинет не доступен");
    const QString noInternetPicture = QStringLiteral(":/alert/no_internet/logo.png");
    const QString noCabinetPicture = QStringLiteral(":/alert/no_cabinet/logo.png");
    QTest::newRow("no internet") << QList<int>{1} << noInternet << noInternetPicture << 1 << 0;
    QTest::newRow("no cabinet") << QList<int>{2} << noCabinet << noCabinetPicture << 1 << 0;
    // Codes 1 and 2 each signal no network and 0 signals success, hence 2 and 1. Success leaves
    // the last failure's sentence and picture in place.
    QTest::newRow("1, 2, then reachable") << QList<int>{1, 2, 0} << noCabinet << noCabinetPicture << 2 << 1;
    QTest::newRow("unknown code at start") << QList<int>{7} << noInternet << noInternetPicture << 1 << 0;
    // An unknown code counts as a failure and is signalled, but does not change what is shown.
    QTest::newRow("unknown code keeps the last failure") << QList<int>{2, 7} << noCabinet << noCabinetPicture << 2 << 0;
    QTest::newRow("repeated code repeats the signal") << QList<int>{2, 2} << noCabinet << noCabinetPicture << 2 << 0;
    QTest::newRow("reachable, twice") << QList<int>{0, 0} << noInternet << noInternetPicture << 0 << 2;
}

void TestAlert::codes()
{
    QFETCH(QList<int>, codes);
    QFETCH(QString, sentence);
    QFETCH(QString, expectedPicture);
    QFETCH(int, noNetwork);
    QFETCH(int, success);
    Alert alert(nullptr, QStringLiteral("Агент"));
    QCOMPARE(alert.status(), quint8(0));
    // The spies come before the first code, since they count only what is emitted after they
    // exist.
    QSignalSpy noNetworkSpy(&alert, &Alert::signalNoNetwork);
    QSignalSpy successSpy(&alert, &Alert::signalSuccess);
    for (const int code : codes)
        alert.slotStatusCheckNetwork(quint8(code));
    QCOMPARE(alert.status(), quint8(codes.last()));
    QCOMPARE(alert.findChild<QLabel *>("l_alert")->text(), sentence);
    const QPixmap shown = picture(alert.findChild<QLabel *>("l_img"));
    // Two null pictures would compare equal below, so a missing resource has to be caught here.
    QVERIFY(!shown.isNull());
    // QPixmap has no comparison of its own; QImage compares the contents.
    QCOMPARE(shown.toImage(), QPixmap(expectedPicture).toImage());
    QCOMPARE(noNetworkSpy.count(), noNetwork);
    QCOMPARE(successSpy.count(), success);
}

void TestAlert::closeButton()
{
    Alert alert(nullptr, QStringLiteral("Агент"));
    QCOMPARE(alert.findChild<QLabel *>("l_name")->text(), QStringLiteral("Агент"));
    QCOMPARE(alert.size(), QSize(500, 600));
    QSignalSpy closed(&alert, &Alert::signalClose);
    alert.findChild<QToolButton *>("tb_close")->click();
    QCOMPARE(closed.count(), 1);
}

QTEST_MAIN(TestAlert)
#include "tst_alert.moc"
