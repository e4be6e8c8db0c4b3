#include "userdata.h"

#include "settingsfile.h"
#include "webapi.h"

#include <QCoreApplication>
#include <QFile>

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

Q_LOGGING_CATEGORY(user_data, "USERDATA")

namespace {

const QString group = QStringLiteral("USER");
const QString keyUID = QStringLiteral("UID");
const QString keyToken = QStringLiteral("TOKEN");
const QString keyProfileID = QStringLiteral("PROFILEID");

unsigned int readToken()
{
    SettingsFile settings(group);
    bool ok = false;
    const unsigned int token = settings.value(keyToken, 0u).toUInt(&ok);
    return ok ? token : 0u;
}

// The forwarders read the token for every query. Parsing settings.conf each time costs more than the
// forwarding itself, so the value is kept until inotify reports that the file changed. The kernel queues
// the event before the writer's call returns, so a query sent after any change still sees the new token.
class TokenCache
{
public:
    TokenCache()
    {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const QByteArray dir = QFile::encodeName(QCoreApplication::applicationDirPath());
        constexpr uint32_t events = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (fd >= 0 && inotify_add_watch(fd, dir.constData(), events) < 0) {
            close(fd);
            fd = -1;
        }
        fileName = QFile::encodeName(SettingsFile::path().section(QLatin1Char('/'), -1));
    }
    ~TokenCache()
    {
        if (fd >= 0)
            close(fd);
    }
    TokenCache(const TokenCache &) = delete;
    TokenCache &operator=(const TokenCache &) = delete;

    unsigned int get()
    {
        if (fd < 0)
            return readToken();
        drainEvents();
        if (stale) {
            stale = false;
            token = readToken();
        }
        return token;
    }

    void invalidate() { stale = true; }

private:
    void drainEvents()
    {
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t length = read(fd, events, sizeof events);
            if (length <= 0)
                return;
            for (ssize_t offset = 0; offset < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(events + offset);
                offset += ssize_t(sizeof(inotify_event) + event->len);
                if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                    stale = true;
                    if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                        close(fd); // the directory is gone; fall back to reading the file each time
                        fd = -1;
                        return;
                    }
                } else if (event->len && std::strcmp(event->name, fileName.constData()) == 0) {
                    stale = true;
                }
            }
        }
    }

    int fd = -1;
    QByteArray fileName;
    bool stale = true;
    unsigned int token = 0;
};

// One per thread: the forwarders run on a thread of their own, and each cache is touched by its thread only.
TokenCache &tokenCache()
{
    thread_local TokenCache cache;
    return cache;
}

bool store(const QString &key, const QVariant &value)
{
    SettingsFile settings(group);
    settings.setValue(key, value);
    QString error;
    if (settings.commit(&error))
        return true;
    qCDebug(user_data).noquote() << key << "NOT STORED:" << error;
    return false;
}

QString readText(const QString &key)
{
    SettingsFile settings(group);
    return settings.value(key, QString()).toString();
}

} // namespace

bool UserData::setUID(const QString &uid)
{
    return store(keyUID, uid);
}

QString UserData::getUID()
{
    // A value that is no UID (a broken server's, stored by an older version) reads as none: it must not go
    // out with every log line, and the next device check registers the device anew.
    const QString uid = readText(keyUID);
    return webapi::isValidUid(uid) ? uid : QString();
}

bool UserData::setToken(const unsigned int &token)
{
    const bool stored = store(keyToken, token);
    tokenCache().invalidate();
    return stored;
}

unsigned int UserData::getToken()
{
    return tokenCache().get();
}

bool UserData::setProfileID(const QString &profileId)
{
    return store(keyProfileID, profileId);
}

QString UserData::getProfileID()
{
    return readText(keyProfileID);
}
