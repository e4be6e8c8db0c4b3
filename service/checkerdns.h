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

} // namespace resolvconf

// Keeps the machine's resolver configuration pointing at the local forwarder while the user is signed in,
// and at the public resolver while signed out, and puts it back whenever another program changes it.
class CheckerDNS : public QObject
{
    Q_OBJECT

public:
    explicit CheckerDNS(QString path, QObject *parent = nullptr);

private slots:
    void slotChangedFile(QString path);

public slots:
    void slotLogin();
    void slotLogout();

private:
    QStringList fileToStringList();
    QStringList brushingStringList(const QStringList &lines);
    void stringListToFile(QStringList &lines);
    void setSettings();
    void getSettings();

    QString path;
    WatchedFile *watcher = nullptr;
    bool control = false;
};
