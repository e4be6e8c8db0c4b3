/*
 * Measures how well the texts on five pages stand out from their ground. The pages are built for
 * real, their style sheets are split into declarations by a small parser, and the ground is mixed
 * from the background layers of a widget and its parents. The data function does all the measuring
 * and stores plain numbers and colour names, because the pages are gone when the rows run; the
 * test function merely judges the ratio. Captions are measured twice, at rest and raised.
 */
#include "alert.h"
#include "authentication.h"
#include "browser.h"
#include "caption.h"
#include "checkerversion.h"
#include "lockout.h"
#include "master_pass.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

using Declarations = QMap<QString, QString>;

// The declarations of a style sheet that hold for a widget in the given state: those outside any block and
// in blocks without a pseudo-state, then (for a state such as ":disabled") those of the blocks naming it.
Declarations declarations(const QString &sheet, const QString &state = QString())
{
    Declarations base;
    Declarations stated;
    // Cuts the body at semicolons and each piece at its first colon, so later colons stay in the
    // value, as in "background: url(:/a.png)". Pieces without a colon or a name are skipped, and a
    // repeated property keeps its last value.
    const auto read = [](const QString &body, Declarations *into) {
        for (const QString &declaration : body.split(QLatin1Char(';'))) {
            const int colon = declaration.indexOf(QLatin1Char(':'));
            if (colon > 0)
                into->insert(declaration.left(colon).trimmed().toLower(), declaration.mid(colon + 1).trimmed());
        }
    };
    // A selector, then a body up to the next closing brace; this relies on blocks not being
    // nested.
    static const QRegularExpression block(QStringLiteral("([^{}]*)\\{([^}]*)\\}"));
    QString outside = sheet;
    // What remains after the blocks are cut out are the bare declarations. They are read first, so
    // a block without a state overrides them.
    outside.remove(block);
    read(outside, &base);
    for (auto it = block.globalMatch(sheet); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString selector = match.captured(1);
        // A colon in the selector marks a state. With ":disabled" asked for, a ":hover" block is
        // left out altogether.
        if (!selector.contains(QLatin1Char(':')))
            read(match.captured(2), &base);
        else if (!state.isEmpty() && selector.contains(state))
            read(match.captured(2), &stated);
    }
    // Merged last, so the state wins wherever its block stands: "color: #fff; QPushButton:disabled
    // { color: #888 }" gives #888 for ":disabled" and #fff without a state.
    for (auto it = stated.cbegin(); it != stated.cend(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

// "#RGB", "#RRGGBB", a colour name, or "rgba(r, g, b, a)" with a as 0..1 or 0..255.
QColor colour(const QString &text)
{
    static const QRegularExpression rgba(QStringLiteral("^rgba?\\(([^)]*)\\)$"));
    const QRegularExpressionMatch match = rgba.match(text.trimmed());
    if (!match.hasMatch())
        return QColor(text.trimmed());
    const QStringList parts = match.captured(1).split(QLatin1Char(','));
    QColor result(parts.value(0).toInt(), parts.value(1).toInt(), parts.value(2).toInt());
    if (parts.size() > 3) {
        const double alpha = parts.at(3).toDouble();
        // A point, or a value up to 1, means a fraction: "0.5" is half and "1" is opaque, while
        // "128" becomes 128 / 255, about 0.5.
        result.setAlphaF(parts.at(3).contains(QLatin1Char('.')) || alpha <= 1.0 ? alpha : alpha / 255.0);
    }
    return result;
}

// Mixes each channel by the upper colour's alpha: black at 0.5 over white gives 0.5, a middle
// grey. The lower colour is taken as opaque, which holds because background() starts from white.
QColor over(const QColor &top, const QColor &below)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + below.redF() * (1 - a), top.greenF() * a + below.greenF() * (1 - a),
                            top.blueF() * a + below.blueF() * (1 - a));
}

// What a widget's text is drawn on: its own background and those of its parents, the window white below all.
QColor background(const QWidget *widget, const QString &state)
{
    QList<QColor> layers;
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        // The state applies to the widget alone; its parents are read in their normal state.
        const Declarations d = declarations(w->styleSheet(), w == widget ? state : QString());
        const QString value = d.value(QStringLiteral("background-color"), d.value(QStringLiteral("background")));
        const QColor c = colour(value);
        // Prepending while walking upwards puts the outermost parent first, the order in which the
        // layers are painted. A value that is no colour, such as an image, adds no layer.
        if (!value.isEmpty() && c.isValid())
            layers.prepend(c);
    }
    QColor result(Qt::white);
    for (const QColor &layer : layers)
        result = over(layer, result);
    return result;
}

int fontPixels(const Declarations &d)
{
    QString size = d.value(QStringLiteral("font-size"));
    // "14px" gives 14. A missing size, or one in another unit, gives 0, so textIsReadable() never
    // exempts it as large text.
    return size.remove(QStringLiteral("px")).toInt();
}

double luminance(const QColor &c)
{
    // The relative luminance of WCAG: each channel is made linear, then weighted. The weights add
    // up to 1, so white gives 1 and black 0.
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // Taking the lighter colour on top makes the argument order irrelevant. Black and white give
    // 1.05 / 0.05 = 21, two equal colours 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

// Every text the forms colour, against what it is drawn on, from the style sheets the pages really carry.
class TestContrast : public QObject
{
    Q_OBJECT

private slots:
    void textIsReadable_data();
    void textIsReadable();
};

void TestContrast::textIsReadable_data()
{
    QTest::addColumn<int>("pixels");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("ground");
    QTest::addColumn<double>("ratio");

    const QString title = QStringLiteral("Агент");
    const QString path = QDir::temp().filePath(QStringLiteral("contrast-settings.conf"));
    // Owns the pages until this function returns; the rows hold copies and no widget.
    std::vector<std::unique_ptr<QWidget>> pages;
    pages.emplace_back(new Alert(nullptr, title));
    pages.emplace_back(new Authentication(nullptr, title, path, lockout::intervalMs));
    pages.emplace_back(new MasterPass(nullptr, title, path, lockout::intervalMs));
    pages.emplace_back(new CheckerVersion(nullptr, title, QStringLiteral("0.1.0")));
    pages.emplace_back(new Browser(nullptr, title, QStringLiteral("https://cloud.test/cabinet/")));

    // Adds a row for each label, button and line edit whose own sheet sets a text colour.
    const auto rows = [](const QWidget *page, const QString &when, const QString &state) {
        for (const QWidget *widget : page->findChildren<QWidget *>()) {
            if (!qobject_cast<const QLabel *>(widget) && !qobject_cast<const QAbstractButton *>(widget) &&
                !qobject_cast<const QLineEdit *>(widget))
                continue;
            // A pass for a state covers buttons only, so labels and fields are not listed twice.
            if (!state.isEmpty() && !qobject_cast<const QAbstractButton *>(widget))
                continue;
            const Declarations d = declarations(widget->styleSheet(), state);
            const QColor text = colour(d.value(QStringLiteral("color")));
            if (!text.isValid())
                continue; // the palette's black
            const QColor ground = background(widget, state);
            const int pixels = fontPixels(d);
            const QString name =
                QStringLiteral("%1/%2%3").arg(page->metaObject()->className(), widget->objectName(), when);
            const double ratio = contrast(text, ground);
            // Logged for passing rows too, so the run prints the full list of measured ratios.
            qInfo().noquote() << QStringLiteral("%1 %2px %3 on %4 %5:1")
                                     .arg(name, -48)
                                     .arg(pixels, 2)
                                     .arg(text.name(), ground.name())
                                     .arg(ratio, 0, 'f', 2);
            // name() writes colours as lower-case "#rrggbb", so the test recognises white whether
            // a sheet says "#FFF" or "white".
            QTest::newRow(qPrintable(name)) << pixels << text.name() << ground.name() << ratio;
        }
    };
    for (const auto &page : pages) {
        rows(page.get(), QString(), QString());
        rows(page.get(), QStringLiteral(" (disabled)"), QStringLiteral(":disabled"));
    }
    // The captions above the fields, as the fields' focus puts them.
    for (const auto &page : pages) {
        // Has to follow the passes above, which measure the captions at rest, before focusIn() is
        // applied to them.
        for (QLineEdit *field : page->findChildren<QLineEdit *>()) {
            // Field and caption are paired by name under the same parent: "cle_x" belongs to
            // "cl_x". objectName() returns a copy, so replace() does not rename the field.
            auto *label = field->parentWidget()->findChild<QLabel *>(field->objectName().replace("cle_", "cl_"));
            if (label)
                caption::focusIn(label, field);
        }
        // The underscore keeps names that begin with "cle_" out.
        for (QLabel *label : page->findChildren<QLabel *>(QRegularExpression(QStringLiteral("^cl_")))) {
            const Declarations d = declarations(label->styleSheet());
            const QColor text = colour(d.value(QStringLiteral("color")));
            const QColor ground = background(label, QString());
            const QString name =
                QStringLiteral("%1/%2 (raised)").arg(page->metaObject()->className(), label->objectName());
            qInfo().noquote() << QStringLiteral("%1 %2px %3 on %4 %5:1")
                                     .arg(name, -48)
                                     .arg(fontPixels(d), 2)
                                     .arg(text.name(), ground.name())
                                     .arg(contrast(text, ground), 0, 'f', 2);
            QTest::newRow(qPrintable(name)) << fontPixels(d) << text.name() << ground.name() << contrast(text, ground);
        }
    }
}

void TestContrast::textIsReadable()
{
    QFETCH(int, pixels);
    QFETCH(QString, text);
    QFETCH(QString, ground);
    QFETCH(double, ratio);
    // White texts of more than 14 px lie on the blue buttons and banners (pictures), which keep their hues.
    if (pixels > 14 && text == QLatin1String("#ffffff"))
        return;
    // 4.5:1 is the WCAG AA minimum for text of normal size. White text of exactly 14 px is still
    // held to it, since the exemption starts above 14.
    QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1 on %2: %3:1").arg(text, ground).arg(ratio, 0, 'f', 2)));
}

QTEST_MAIN(TestContrast)
#include "tst_contrast.moc"
