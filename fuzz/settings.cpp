// settings.conf next to the programs, which an administrator edits (or anyone who got to write it): the
// values both programs read from it, read as they read them.
#include "fuzzcheck.h"

#include "credentialstore.h"
#include "permittedusers.h"
#include "settingsfile.h"
#include "userdata.h"
#include "webapi.h"
#include "window.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The programs keep the file next to their executable.
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    {
        QFile file(SettingsFile::path());
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reinterpret_cast<const char *>(input), qint64(size));
        // Qt keeps a parsed settings file while its size and time stay: each input gets a time of its own,
        // so that it is read afresh whatever came before it.
        static qint64 inputs = 0;
        file.flush();
        FUZZ_CHECK(
            file.setFileTime(QDateTime::fromSecsSinceEpoch(1000000000 + ++inputs), QFileDevice::FileModificationTime));
    }

    // The service: the device identity, and who may use the control channel.
    const QString uid = UserData::getUID();
    FUZZ_CHECK(uid.isEmpty() || webapi::isValidUid(uid));
    UserData::getToken();
    const QByteArray nic = webapi::nicBody(UserData::getProfileID(), QStringLiteral("host"));
    FUZZ_CHECK(QJsonDocument::fromJson(nic).isObject());
    const permittedusers::List users = permittedusers::read();
    for (const QString &entry : users.entries)
        FUZZ_CHECK(permittedusers::isValidEntry(entry));

    // The desktop program: the window's place and the stored sign-in.
    QRect saved;
    {
        SettingsFile coord(QStringLiteral("coord"));
        saved = window::savedGeometry(coord.value(QStringLiteral("x")).toString(),
                                      coord.value(QStringLiteral("y")).toString(), QSize(400, 600));
    }
    const QRect primary(0, 0, 1920, 1080);
    window::placement(saved, {primary, QRect(1920, 0, 1280, 1024)}, primary);
    QByteArray mp;
    QByteArray stored;
    {
        SettingsFile user(QStringLiteral("user"));
        mp = user.value(QStringLiteral("mp"), QByteArray()).toByteArray();
        stored = user.value(QStringLiteral("userdata"), QByteArray()).toByteArray();
    }
    QByteArray userData;
    if (credentialstore::kindOf(mp) == credentialstore::Kind::Legacy)
        credentialstore::openLegacy(mp, stored, QStringLiteral("1234"), &userData);
    return 0;
}
