// A browser's policy file as an administrator may leave it, with the service's key added and taken out again:
// a file that is no JSON object is never written, adding twice changes nothing, and taking out what was added
// gives back the administrator's document (or no file where there was none); the note reads back as written.
#include "fuzzcheck.h"

#include "browserpolicies.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {
QJsonObject objectOf(const QByteArray &bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

void check(const QByteArray *file, const browserpolicy::Policy &policy)
{
    using browserpolicy::Edit;
    browserpolicy::Added added;
    const Edit adding = browserpolicy::add(file, policy, nullptr, &added);
    if (adding.outcome == Edit::Invalid) {
        FUZZ_CHECK(!adding.error.isEmpty() && adding.content.isEmpty());
        return;
    }
    FUZZ_CHECK(adding.outcome == Edit::Write || adding.outcome == Edit::Unchanged);
    const QByteArray written = adding.outcome == Edit::Write ? adding.content : *file;

    browserpolicy::Added again;
    FUZZ_CHECK(browserpolicy::add(&written, policy, &added, &again).outcome == Edit::Unchanged);
    FUZZ_CHECK(again.hadPrior == added.hadPrior && again.prior == added.prior);

    const Edit removing = browserpolicy::remove(&written, policy, added);
    if (!file) {
        FUZZ_CHECK(removing.outcome == Edit::Delete);
        return;
    }
    FUZZ_CHECK(removing.outcome != Edit::Delete && removing.outcome != Edit::Invalid);
    const QByteArray left = removing.outcome == Edit::Write ? removing.content : written;
    if (!file->trimmed().isEmpty())
        FUZZ_CHECK(objectOf(left) == objectOf(*file));

    browserpolicy::Record record{QStringLiteral("/etc/policies.json"), policy, added, {}};
    const QVector<browserpolicy::Record> read = browserpolicy::parseNote(browserpolicy::noteText({record}));
    FUZZ_CHECK(read.size() == 1 && read.first().added.prior == added.prior &&
               read.first().added.createdLevels == added.createdLevels);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    const QByteArray file(reinterpret_cast<const char *>(input), int(size));
    for (const browserpolicy::Policy &policy : {browserpolicy::firefoxPolicy(), browserpolicy::chromiumPolicy()}) {
        check(&file, policy);
        check(nullptr, policy);
    }
    browserpolicy::parseNote(file);
    return 0;
}
