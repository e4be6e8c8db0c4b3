#pragma once

#include "loglimiter.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

Q_DECLARE_LOGGING_CATEGORY(browser_policies)

// Browsers that resolve names themselves over DNS over HTTPS never ask the local forwarder. While the user is
// signed in, the managed policies of the browsers turn that off; these are the rules by which the policy files
// gain the service's key and lose it again, leaving everything of an administrator's as it was.
namespace browserpolicy {

// One key of a policy file: the path of object keys down to it and the value the service puts there.
struct Policy
{
    QStringList key;
    QJsonValue value;
};

// What adding the policy changed in one file, so that removing it puts back exactly what was there.
struct Added
{
    bool createdFile = false; // there was no file: removed again when nothing else is left in it
    int createdLevels = 0;    // objects on the way to the key that were missing (the deepest ones)
    bool hadPrior = false;    // an administrator's own value at the key, put back on removal
    QJsonValue prior;
};

struct Edit
{
    enum Outcome
    {
        Unchanged,
        Write,
        Delete,
        Invalid
    };
    Outcome outcome = Unchanged;
    QByteArray content; // for Write
    QString error;      // for Invalid: why the file is left as it is
};

// The file's bytes with the policy added (existing null: no file). *added tells what to undo; given the record
// of an earlier addition whose value is still in place, that record stays (the value there now is ours).
Edit add(const QByteArray *existing, const Policy &policy, const Added *earlier, Added *added);

// The file's bytes with what add() recorded taken out again. A value an administrator has put at the key
// since then is theirs and stays.
Edit remove(const QByteArray *existing, const Policy &policy, const Added &added);

// Where the service keeps what it added, to be undone after a restart or by the package's removal.
struct Record
{
    QString path;
    Policy policy;
    Added added;
    QStringList createdDirs; // made for the file, deepest last; removed again when empty
};
QByteArray noteText(const QVector<Record> &records);
// Records that cannot be read are skipped.
QVector<Record> parseNote(const QByteArray &text);

// The files the browsers read their managed policies from.
struct Locations
{
    // Firefox builds read the system file; when it is missing, the policies.json of their own installation.
    QString firefoxSystem;
    QStringList firefoxInstalled;
    // Chromium-family browsers merge every file in their managed directories: the service keeps one of its own.
    QStringList chromium;

    static Locations system();
};

struct Target
{
    QString path;
    Policy policy;
    bool create; // false: only an administrator's existing file is added to
};

// The files to add the policies to. The system file of Firefox shadows its installations' files, so it is
// made only where none of those exists, whose policies it would hide.
QVector<Target> targets(const Locations &where, const std::function<bool(const QString &)> &exists);

Policy firefoxPolicy();
Policy chromiumPolicy();

} // namespace browserpolicy

// Turns the browsers' own DNS over HTTPS off while the user is signed in (managed policies of Firefox and the
// Chromium family), and takes exactly the service's part out of the policy files again on sign-out.
class BrowserPolicies : public QObject
{
    Q_OBJECT

public:
    // Follows the sign-in state stored by the resolver takeover; notePath is the settings file of the service.
    BrowserPolicies(browserpolicy::Locations locations, QString notePath, QObject *parent = nullptr);

    // Takes out everything noted, without a running service (the package's removal); false if anything stayed.
    static bool removeNoted(const QString &notePath);

public slots:
    void slotLogin();
    void slotLogout();

private:
    void apply();
    void addTo(const browserpolicy::Target &target, QVector<browserpolicy::Record> *records);
    // A line about a file, at most once a minute for the same file and kind.
    void logLimited(const QString &path, int kind, const QString &text);

    browserpolicy::Locations locations;
    QString notePath;
    bool signedIn = false;
    LogLimiter limiter{60000};
    QHash<quint64, QString> lines; // the last text of each limited line, for its summary
    QElapsedTimer clock;
};
