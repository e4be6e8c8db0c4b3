#pragma once

#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QStringList>

class WatchedFile;

Q_DECLARE_LOGGING_CATEGORY(checker_dns)

// The rules by which the resolver configuration is rewritten: the file's own lines without its name servers,
// then the one name server of the current state.
namespace resolvconf {

extern const QString localNameServer;  // "127.0.0.1", while signed in
extern const QString publicNameServer; // "8.8.8.8", while signed out

// The file's text cut at every line feed, empty parts kept.
QStringList splitLines(const QString &text);

// Every line that is not empty once simplified and does not start with "nameserver" (case-sensitive), in
// simplified form and in order, then "nameserver " and the name server of the state.
QStringList brushLines(const QStringList &lines, bool signedIn);

// The lines, each followed by a line feed, as the file's bytes.
QByteArray joinLines(const QStringList &lines);

// The link to the resolver daemon's own file that the path was before the service's first start, as noted at
// installation (linkTarget: the note's target as written in it; the path's directory resolves a relative
// one), or empty when it was something else.
QString daemonLinkOf(const QString &path, const QString &linkTarget);

} // namespace resolvconf
// Keeps the machine's resolver configuration pointing at the local forwarder while the user is signed in,
// and at the public resolver while signed out, and puts it back whenever another program changes it.
class CheckerDNS : public QObject
{
    Q_OBJECT

public:
    // notePath: what the path was before the first start, noted at installation (a link kept as a link).
    explicit CheckerDNS(QString path, QObject *parent = nullptr, const QString &notePath = QString());

    // The signed-in state as the checker keeps it in the service's settings file, where the other parts of the
    // takeover find it at their start.
    static bool storedSignIn(const QString &settingsPath);

private slots:
    void slotChangedFile(QString path);

public slots:
    void slotLogin();
    void slotLogout();
    // Whether the resolver daemon sends every query to the forwarder: while it does, signed in, the path is
    // left (or made again) the link to the daemon's file it was at installation, which is filtered that way.
    void slotResolvedTakeover(bool carries);
    // Whether the resolver daemon runs: signed out, it has its own configuration back, and the path is left (or
    // made again) the daemon's link, since a file would feed its name servers into the daemon's global scope.
    void slotResolvedPresence(bool running);

private:
    QStringList fileToStringList();
    QStringList brushingStringList(const QStringList &lines);
    void stringListToFile(QStringList &lines);
    void setSettings();
    void getSettings();

    QString path;
    WatchedFile *watcher = nullptr;
    bool control = false;
    bool resolvedCarries = false;
    bool resolvedRuns = false;
    QString daemonLink; // empty: the path was no link to the daemon's file
};
