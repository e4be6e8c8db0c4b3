// /etc/sudoers as administrators edit it, and the permitted users of settings.conf, brushed by the service:
// no line is lost in the reading, brushing the written file again changes nothing, and the program is named
// by the service's rule alone, last.
#include "fuzzcheck.h"

#include "checkerautostart.h"
#include "permittedusers.h"
#include "watchedfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    FuzzedDataProvider data(input, size);
    const QString users = fuzzinput::text(data, 256);
    const QByteArray file = fuzzinput::rest(data);
    const QString guiName = QStringLiteral("dnsagentgui");

    const QString text = watchedfile::textOf(file);
    FUZZ_CHECK(text.count(QLatin1Char('\n')) == file.count('\n'));

    // As the service does: a rule only for a list without rejected entries.
    const permittedusers::List list = permittedusers::parse(users);
    const QString rule =
        list.rejected.isEmpty() ? autostart::ruleLine(list.entries.join(QLatin1Char(',')), guiName) : QString();
    const QStringList brushed = autostart::brushSudoers(autostart::splitLines(text), guiName, rule);
    QString written;
    for (const QString &line : brushed)
        written += line + QLatin1Char('\n');
    const QByteArray bytes = written.toUtf8();
    const QStringList again = autostart::brushSudoers(autostart::splitLines(watchedfile::textOf(bytes)), guiName, rule);
    FUZZ_CHECK(again == brushed);

    const QStringList naming = brushed.filter(guiName);
    if (rule.isEmpty()) {
        FUZZ_CHECK(naming.isEmpty());
    } else {
        FUZZ_CHECK(naming == QStringList{rule} && brushed.last() == rule);
        FUZZ_CHECK(!rule.contains(QLatin1Char('\n')) && !rule.contains(QLatin1Char('\r')));
    }
    return 0;
}
