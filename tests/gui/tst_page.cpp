#include "alert.h"
#include "authentication.h"
#include "browser.h"
#include "checkerversion.h"
#include "clickableframe.h"
#include "clickablelabel.h"
#include "clickablelineedit.h"
#include "lockout.h"
#include "master_pass.h"

#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

#include <functional>
#include <memory>

namespace {
using Maker = std::function<QWidget *(QWidget *parent)>;
const QString title = QStringLiteral("Агент");
const QString settings = QDir::temp().filePath(QStringLiteral("page-settings.conf"));
} // namespace
Q_DECLARE_METATYPE(Maker)

// What every page of the window has from being a page: the look of its frame and the floating captions of its
// card fields.
class TestPage : public QObject
{
    Q_OBJECT

private slots:
    void framedAsAPage_data() { pages(); }
    void framedAsAPage();
    void captionsFollowTheFocus_data() { pages(); }
    void captionsFollowTheFocus();

private:
    static void pages();
};

void TestPage::pages()
{
    QTest::addColumn<Maker>("make");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QStringList>("fields"); // the card fields, by the name their three widgets share
    QTest::newRow("alert") << Maker([](QWidget *parent) { return new Alert(parent, title); }) << QSize(500, 600)
                           << QStringList();
    QTest::newRow("login") << Maker([](QWidget *parent) {
        return new Authentication(parent, title, settings, lockout::intervalMs);
    }) << QSize(500, 600) << QStringList{"login", "pass"};
    QTest::newRow("PIN") << Maker([](QWidget *parent) {
        return new MasterPass(parent, title, settings, lockout::intervalMs);
    }) << QSize(500, 600) << QStringList{"masterPass", "masterPassConfirm"};
    QTest::newRow("update") << Maker([](QWidget *parent) {
        return new CheckerVersion(parent, title, QStringLiteral("0.1.0"));
    }) << QSize(500, 600) << QStringList();
    QTest::newRow("cabinet") << Maker([](QWidget *parent) {
        return new Browser(parent, title, QStringLiteral("https://cloud.test/"));
    }) << QSize(950, 618) << QStringList();
}

void TestPage::framedAsAPage()
{
    QFETCH(Maker, make);
    QFETCH(QSize, size);
    // In the window as in the program, on a ground of another colour.
    QWidget window;
    QPalette red;
    red.setColor(QPalette::Window, Qt::red);
    window.setPalette(red);
    window.setAutoFillBackground(true);
    window.resize(size);
    QWidget *page = make(&window);

    QCOMPARE(page->windowFlags() & Qt::FramelessWindowHint, Qt::FramelessWindowHint);
    QCOMPARE(page->windowTitle(), title);
    QCOMPARE(page->findChild<QLabel *>("l_name")->text(), title);
    QCOMPARE(page->minimumSize(), size);
    QCOMPARE(page->maximumSize(), size);
    const auto *shadow =
        qobject_cast<QGraphicsDropShadowEffect *>(page->findChild<QWidget *>("f_header")->graphicsEffect());
    QVERIFY(shadow);
    QCOMPARE(shadow->blurRadius(), 10.0);
    QCOMPARE(shadow->offset(), QPointF(0, 0.1));

    // The form's own background is painted wherever no child covers the page (on a page whose form sets one).
    if (page->styleSheet().contains(QLatin1String("background-color: #E5E5E5"))) {
        const QImage shot = window.grab().toImage();
        for (int y = 0; y < size.height(); y += 10) {
            for (int x = 0; x < size.width(); x += 10) {
                if (!page->childAt(x, y))
                    QCOMPARE(shot.pixelColor(x, y).name(), QStringLiteral("#e5e5e5"));
            }
        }
    }

    QSignalSpy closed(page, SIGNAL(signalClose()));
    page->findChild<QToolButton *>("tb_close")->click();
    QCOMPARE(closed.count(), 1);
}

void TestPage::captionsFollowTheFocus()
{
    QFETCH(Maker, make);
    QFETCH(QStringList, fields);
    if (fields.isEmpty())
        QSKIP("no card fields");
    std::unique_ptr<QWidget> page(make(nullptr));
    page->show();
    QApplication::setActiveWindow(page.get());
    QVERIFY(QTest::qWaitForWindowActive(page.get()));
    const QRect low(16, 16, 192, 24);
    const QRect raised(16, 8, 192, 16);
    QWidget *elsewhere = page->findChild<QPushButton *>("pb_ok");
    for (const QString &name : fields) {
        auto *card = page->findChild<ClickableFrame *>("cf_" + name);
        auto *caption = page->findChild<ClickableLabel *>("cl_" + name);
        auto *field = page->findChild<ClickableLineEdit *>("cle_" + name);
        QVERIFY(card && caption && field);
        card->show();
        field->clear();
        // A press on the card, then one on the caption of a field that has lost the focus meanwhile.
        for (QWidget *pressed : {static_cast<QWidget *>(card), static_cast<QWidget *>(caption)}) {
            QTest::mouseClick(pressed, Qt::LeftButton, {}, QPoint(2, 2));
            QTRY_VERIFY(field->hasFocus());
            QCOMPARE(caption->geometry(), raised);
            elsewhere->setFocus();
            QTRY_VERIFY(!field->hasFocus());
            QCOMPARE(caption->geometry(), low);
        }
        // A field that holds text keeps its caption up.
        QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(2, 2));
        QTRY_VERIFY(field->hasFocus());
        QTest::keyClicks(field, QStringLiteral("1234"));
        elsewhere->setFocus();
        QTRY_VERIFY(!field->hasFocus());
        QCOMPARE(caption->geometry(), raised);
    }
    // Going with a field in the focus: the field's last focus change reaches no half-destroyed page.
    page->findChild<ClickableLineEdit *>("cle_" + fields.first())->setFocus();
    QTRY_VERIFY(page->findChild<ClickableLineEdit *>("cle_" + fields.first())->hasFocus());
    page.reset();
}

QTEST_MAIN(TestPage)
#include "tst_page.moc"
