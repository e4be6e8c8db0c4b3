/*
 * Turns DNS over HTTPS off in Firefox and Chromium through their policy files while signed in, and
 * takes that setting out again at sign-out. The functions in browserpolicy work out an Edit from a
 * file's bytes, and the code after them carries it out on disk. What was added, and what stood
 * there before, is noted as Records in the settings file, which is what makes the undoing possible
 * after a restart. apply and removeNoted read that note afresh, so no Records stay in memory
 * between calls.
 */
#include "browserpolicies.h"

#include "atomicfile.h"
#include "checkerdns.h"
#include "settingsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <utility>

Q_LOGGING_CATEGORY(browser_policies, "BROWSERPOLICIES")

namespace browserpolicy {

namespace {

// An empty file is an empty policy set; anything else must be a JSON object.
bool parseObject(const QByteArray &bytes, QJsonObject *object, QString *error)
{
    if (bytes.trimmed().isEmpty()) {
        *object = QJsonObject();
        return true;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("not valid JSON: %1 at byte %2").arg(parseError.errorString()).arg(parseError.offset);
        return false;
    }
    if (!document.isObject()) {
        *error = QStringLiteral("not a JSON object");
        return false;
    }
    *object = document.object();
    // The file is written anew from the parsed object: one whose values do not come back the same (numbers
    // beyond a double's precision, control characters) would be changed, so it is left alone.
    if (QJsonDocument::fromJson(QJsonDocument(*object).toJson(QJsonDocument::Compact)).object() != *object) {
        *error = QStringLiteral("not JSON that can be written back unchanged");
        return false;
    }
    return true;
}

// The objects on the way to the policy's key: chain[0] is the document, chain[i] the object at key[i - 1].
struct Chain
{
    // Copies of the objects, not references: a change to one reaches the document only when it is
    // inserted into its parent again.
    QVector<QJsonObject> objects;
    int missing = 0;     // the deepest objects that are not there
    QString notAnObject; // a key on the way whose value is something else
};

// Follows all but the last part of the key, so after a full walk the last object is the one that
// holds the policy's value. For the key policies, DNSOverHTTPS and the document {}, the chain is
// two empty objects with missing at 1.
Chain walk(const QJsonObject &root, const QStringList &key)
{
    Chain chain;
    chain.objects.append(root);
    for (int i = 0; i + 1 < key.size(); ++i) {
        // This reference and the iterator below point into the vector, which append may move, so
        // neither may be used after it.
        const QJsonObject &parent = chain.objects.last();
        const auto found = parent.constFind(key.at(i));
        if (found == parent.constEnd()) {
            ++chain.missing;
            chain.objects.append(QJsonObject());
        } else if (found->isObject()) {
            chain.objects.append(found->toObject());
        } else {
            chain.notAnObject = key.at(i);
            // The chain is shorter than the key here, so callers must look at notAnObject before
            // they use the last object.
            return chain;
        }
    }
    return chain;
}

QByteArray textOf(const QJsonObject &root)
{
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

} // namespace

// Works out the file's new content with the policy in it and fills `added` with what remove needs
// to undo it. A null `existing` means there is no file. For an Invalid outcome `added` is not
// touched.
Edit add(const QByteArray *existing, const Policy &policy, const Added *earlier, Added *added)
{
    Edit edit;
    QJsonObject root;
    if (existing && !parseObject(*existing, &root, &edit.error)) {
        edit.outcome = Edit::Invalid;
        return edit;
    }
    Chain chain = walk(root, policy.key);
    if (!chain.notAnObject.isEmpty()) {
        edit.outcome = Edit::Invalid;
        edit.error = QStringLiteral("\"%1\" is not an object").arg(chain.notAnObject);
        return edit;
    }
    const QJsonValue current = chain.objects.last().value(policy.key.last());
    if (current == policy.value) {
        // Already in place: by our earlier addition, or an administrator's own identical setting.
        if (earlier) {
            *added = *earlier;
        } else {
            *added = Added();
            // Noting the administrator's value as the prior one makes remove put the same value
            // back, so the setting outlives a sign-out.
            added->hadPrior = true;
            added->prior = current;
        }
        return edit;
    }
    *added = Added();
    // What an earlier record says we created still holds although the file and its objects exist
    // by now: with 1 level noted and 0 missing today, 1 is kept. The prior value, in contrast, is
    // taken from the file as it stands, since it may have been changed after our addition.
    added->createdFile = earlier ? earlier->createdFile : existing == nullptr;
    added->createdLevels = earlier ? std::max(earlier->createdLevels, chain.missing) : chain.missing;
    added->hadPrior = !current.isUndefined();
    added->prior = current;

    const int last = chain.objects.size() - 1;
    chain.objects[last].insert(policy.key.last(), policy.value);
    // Works from the innermost object outwards, so that each parent receives a child that is
    // already complete. For a key of two parts, objects[1] gets the value and then goes into
    // objects[0], which is the document to write.
    for (int i = last; i > 0; --i)
        chain.objects[i - 1].insert(policy.key.at(i - 1), chain.objects.at(i));
    edit.outcome = Edit::Write;
    edit.content = textOf(chain.objects.first());
    return edit;
}

// Undoes add against the file as it is now, not by restoring an old copy, so settings that others
// have put in since are kept.
Edit remove(const QByteArray *existing, const Policy &policy, const Added &added)
{
    Edit edit;
    if (!existing)
        return edit;
    QJsonObject root;
    if (!parseObject(*existing, &root, &edit.error)) {
        edit.outcome = Edit::Invalid;
        return edit;
    }
    Chain chain = walk(root, policy.key);
    if (!chain.notAnObject.isEmpty() || chain.missing > 0)
        return edit; // the key's place is gone, and with it our value
    const int last = chain.objects.size() - 1;
    QJsonObject &holder = chain.objects[last];
    if (holder.value(policy.key.last()) != policy.value)
        return edit; // an administrator's value since
    if (added.hadPrior)
        holder.insert(policy.key.last(), added.prior);
    else
        holder.remove(policy.key.last());
    for (int i = last; i > 0; --i) {
        // Counts from the inside: with two key parts and createdLevels 1, i is 1 and 0 < 1 holds,
        // so the outer object goes if it is empty. With createdLevels 0 it was there before us and
        // stays, even when empty.
        const bool made = last - i < added.createdLevels;
        if (made && chain.objects.at(i).isEmpty())
            chain.objects[i - 1].remove(policy.key.at(i - 1));
        else
            chain.objects[i - 1].insert(policy.key.at(i - 1), chain.objects.at(i));
    }
    // Only a file that we created is deleted, and only once nothing else is in it; one that was
    // there before is written back as an empty object.
    if (added.createdFile && chain.objects.first().isEmpty()) {
        edit.outcome = Edit::Delete;
        return edit;
    }
    edit.outcome = Edit::Write;
    edit.content = textOf(chain.objects.first());
    return edit;
}

QByteArray noteText(const QVector<Record> &records)
{
    QJsonArray array;
    for (const Record &record : records) {
        QJsonObject object{
            {QStringLiteral("path"), record.path},
            {QStringLiteral("key"), QJsonArray::fromStringList(record.policy.key)},
            {QStringLiteral("value"), record.policy.value},
            {QStringLiteral("createdFile"), record.added.createdFile},
            {QStringLiteral("createdLevels"), record.added.createdLevels},
            {QStringLiteral("createdDirs"), QJsonArray::fromStringList(record.createdDirs)},
        };
        // The member is left out when there was no earlier value, because parseNote takes hadPrior
        // from its presence. A prior value of null thus stays distinct from none.
        if (record.added.hadPrior)
            object.insert(QStringLiteral("prior"), record.added.prior);
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Reads back what noteText wrote. Text that is not a JSON array gives no records, and a record
// that fails the checks below is skipped without affecting the others.
QVector<Record> parseNote(const QByteArray &text)
{
    QVector<Record> records;
    const QJsonArray array = QJsonDocument::fromJson(text).array();
    for (const QJsonValue &item : array) {
        const QJsonObject object = item.toObject();
        Record record;
        record.path = object.value(QStringLiteral("path")).toString();
        for (const QJsonValue part : object.value(QStringLiteral("key")).toArray())
            record.policy.key.append(part.toString());
        record.policy.value = object.value(QStringLiteral("value"));
        record.added.createdFile = object.value(QStringLiteral("createdFile")).toBool();
        record.added.createdLevels = object.value(QStringLiteral("createdLevels")).toInt();
        record.added.hadPrior = object.contains(QStringLiteral("prior"));
        record.added.prior = object.value(QStringLiteral("prior"));
        for (const QJsonValue dir : object.value(QStringLiteral("createdDirs")).toArray())
            record.createdDirs.append(dir.toString());
        // A key part that is not a string reads as a null QString, which compares equal to an
        // empty one, so both are turned down here.
        const bool keyUsable = !record.policy.key.isEmpty() && !record.policy.key.contains(QString());
        // A key of n parts passes through n - 1 objects below the document, so createdLevels must
        // be less than the key's size: 0 or 1 for two parts.
        if (!QDir::isAbsolutePath(record.path) || !keyUsable || record.policy.value.isUndefined() ||
            record.added.createdLevels < 0 || record.added.createdLevels >= record.policy.key.size())
            continue;
        records.append(record);
    }
    return records;
}

Locations Locations::system()
{
    // Firefox looks for one fixed file name, so the policy shares that file with other settings.
    // Chromium reads each JSON file in its managed directory, which allows a file of our own
    // there.
    Locations where;
    where.firefoxSystem = QStringLiteral("/etc/firefox/policies/policies.json");
    where.firefoxInstalled = QStringList{QStringLiteral("/usr/lib/firefox-esr/distribution/policies.json"),
                                         QStringLiteral("/usr/lib/firefox/distribution/policies.json")};
    where.chromium = QStringList{QStringLiteral("/etc/chromium/policies/managed/dnsagent.json"),
                                 QStringLiteral("/etc/opt/chrome/policies/managed/dnsagent.json")};
    return where;
}

// The system-wide Firefox file is always a target, but may be created only when no installed
// Firefox has a policy file. The installed files are only ever edited where they exist, while the
// Chromium files may be created at any time.
QVector<Target> targets(const Locations &where, const std::function<bool(const QString &)> &exists)
{
    QVector<Target> result;
    const bool installedFile = std::any_of(where.firefoxInstalled.cbegin(), where.firefoxInstalled.cend(), exists);
    if (!where.firefoxSystem.isEmpty())
        result.append(Target{where.firefoxSystem, firefoxPolicy(), !installedFile});
    for (const QString &path : where.firefoxInstalled) {
        if (exists(path))
            result.append(Target{path, firefoxPolicy(), false});
    }
    for (const QString &path : where.chromium)
        result.append(Target{path, chromiumPolicy(), true});
    return result;
}

// The value is compared as a whole object: an administrator's {"Enabled": false} without Locked
// counts as different, so it is replaced and kept as the prior value. Locked stops the user from
// changing the setting in the browser.
Policy firefoxPolicy()
{
    return Policy{{QStringLiteral("policies"), QStringLiteral("DNSOverHTTPS")},
                  QJsonObject{{QStringLiteral("Enabled"), false}, {QStringLiteral("Locked"), true}}};
}

Policy chromiumPolicy()
{
    return Policy{{QStringLiteral("DnsOverHttpsMode")}, QStringLiteral("off")};
}

} // namespace browserpolicy

using browserpolicy::Edit;
using browserpolicy::Record;

namespace {
const QString noteGroup = QStringLiteral("POLICIES");
const QString noteKey = QStringLiteral("ADDED");

// The kind fills the low byte of the key in logLimited, so its values must stay below 256.
enum LineKind
{
    InvalidFile,
    WriteFailed,
    DirectoryFailed,
    ReadFailed
};

// Readable by every browser that runs as a desktop user.
const atomicfile::Attributes policyFileAttributes{0644, false};

using Log = std::function<void(const QString &path, int kind, const QString &text)>;

QVector<Record> readNote(const QString &notePath)
{
    SettingsFile settings(notePath, noteGroup);
    return browserpolicy::parseNote(settings.value(noteKey).toString().toUtf8());
}

// Replaces the whole note, so callers must pass all records that are still to be undone, not just
// the changed ones.
void writeNote(const QString &notePath, const QVector<Record> &records)
{
    SettingsFile settings(notePath, noteGroup);
    if (records.isEmpty())
        settings.remove(noteKey);
    else
        settings.setValue(noteKey, QString::fromUtf8(browserpolicy::noteText(records)));
    settings.commit();
}

// The file's bytes; false with *missing when there is none, false alone when it cannot be read.
bool readFile(const QString &path, QByteArray *bytes, bool *missing, QString *error)
{
    QFile file(path);
    *missing = !file.exists();
    if (*missing)
        return false;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    *bytes = file.readAll();
    return true;
}

void removeDirectories(const QStringList &dirs)
{
    // The list runs outermost first and rmdir takes only empty directories, so it is walked
    // backwards.
    for (auto it = dirs.crbegin(); it != dirs.crend(); ++it)
        QDir().rmdir(*it); // stays when anything else is in it
}

// The directories above path that do not exist, outermost first, each made 0755; false with *error when one
// could not be made (those made before it are removed again).
bool makeDirectories(const QString &path, QStringList *made, QString *error)
{
    QStringList missing;
    for (QString dir = QFileInfo(path).absolutePath(); !QFileInfo::exists(dir); dir = QFileInfo(dir).absolutePath())
        missing.prepend(dir);
    for (const QString &dir : qAsConst(missing)) {
        // The umask cuts the mode given to mkdir: under 077 the directory would be 0700 and
        // desktop users' browsers could not enter it. chmod sets the full mode.
        if (::mkdir(QFile::encodeName(dir).constData(), 0755) != 0 ||
            ::chmod(QFile::encodeName(dir).constData(), 0755) != 0) {
            *error = dir + QStringLiteral(": ") + qt_error_string(errno);
            removeDirectories(*made);
            made->clear();
            return false;
        }
        made->append(dir);
    }
    return true;
}

// Takes the records' additions out of their files; returns the records that could not be undone yet.
QVector<Record> removeRecords(const QVector<Record> &records, const Log &log)
{
    QVector<Record> remaining;
    for (const Record &record : records) {
        QByteArray bytes;
        bool missing = false;
        QString error;
        // A missing file is no failure: remove gets a null pointer, finds nothing to undo, and the
        // record is settled.
        if (!readFile(record.path, &bytes, &missing, &error) && !missing) {
            log(record.path, ReadFailed, QStringLiteral("Unable to read %1: %2").arg(record.path, error));
            remaining.append(record);
            continue;
        }
        const Edit edit = browserpolicy::remove(missing ? nullptr : &bytes, record.policy, record.added);
        // In here `continue` moves on to the next record, so a failed one keeps its directories
        // and stays in the note. The cases that break go on to removeDirectories, and their record
        // is dropped.
        switch (edit.outcome) {
        case Edit::Invalid:
            log(record.path, InvalidFile,
                QStringLiteral("Policy file %1 is %2: left as it is").arg(record.path, edit.error));
            remaining.append(record);
            continue;
        case Edit::Write:
            if (!atomicfile::replace(record.path, edit.content, policyFileAttributes, &error)) {
                log(record.path, WriteFailed, QStringLiteral("Unable to write %1: %2").arg(record.path, error));
                remaining.append(record);
                continue;
            }
            qCDebug(browser_policies).noquote() << "DNS over HTTPS policy removed from" << record.path;
            break;
        case Edit::Delete:
            if (!QFile::remove(record.path)) {
                log(record.path, WriteFailed, QStringLiteral("Unable to remove %1").arg(record.path));
                remaining.append(record);
                continue;
            }
            qCDebug(browser_policies).noquote() << "DNS over HTTPS policy removed:" << record.path;
            break;
        case Edit::Unchanged:
            break;
        }
        removeDirectories(record.createdDirs);
    }
    return remaining;
}

int indexOf(const QVector<Record> &records, const QString &path)
{
    for (int i = 0; i < records.size(); ++i) {
        if (records.at(i).path == path)
            return i;
    }
    return -1;
}

} // namespace

BrowserPolicies::BrowserPolicies(browserpolicy::Locations where, QString settingsPath, QObject *parent)
    : QObject(parent), locations(std::move(where)), notePath(std::move(settingsPath))
{
    // The clock must run before apply, whose log lines are timed by it in logLimited.
    clock.start();
    signedIn = CheckerDNS::storedSignIn(notePath);
    // Brought into the stored state at every start: an interrupted sign-out is finished here.
    apply();
    qCDebug(browser_policies) << "CREATE";
}

// Needs only the settings path, not a sign-in state, and logs each line directly without the
// limiter. False means that some additions are still in place; they stay noted for another try.
bool BrowserPolicies::removeNoted(const QString &notePath)
{
    const Log log = [](const QString &, int, const QString &text) { qCDebug(browser_policies).noquote() << text; };
    const QVector<Record> records = readNote(notePath);
    if (records.isEmpty())
        return true;
    const QVector<Record> remaining = removeRecords(records, log);
    writeNote(notePath, remaining);
    return remaining.isEmpty();
}

void BrowserPolicies::slotLogin()
{
    signedIn = true;
    apply();
}

void BrowserPolicies::slotLogout()
{
    signedIn = false;
    apply();
}

// Brings the files in line with signedIn, which the slots therefore set first. Signed out, it
// undoes the noted additions and notes again those that failed, so the next call retries them.
// Signed in, it goes through the targets one by one, and a failure at one does not stop the rest.
void BrowserPolicies::apply()
{
    QVector<Record> records = readNote(notePath);
    if (!signedIn) {
        if (records.isEmpty())
            return;
        const Log log = [this](const QString &path, int kind, const QString &text) { logLimited(path, kind, text); };
        writeNote(notePath, removeRecords(records, log));
        return;
    }
    const auto exists = [](const QString &path) { return QFileInfo::exists(path); };
    // The targets are worked out once, before the loop starts, so files that addTo creates do not
    // change which ones are chosen.
    for (const browserpolicy::Target &target : browserpolicy::targets(locations, exists))
        addTo(target, &records);
}

void BrowserPolicies::addTo(const browserpolicy::Target &target, QVector<Record> *records)
{
    QByteArray bytes;
    bool missing = false;
    QString error;
    const int at = indexOf(*records, target.path);
    if (!readFile(target.path, &bytes, &missing, &error)) {
        if (!missing) {
            logLimited(target.path, ReadFailed, QStringLiteral("Unable to read %1: %2").arg(target.path, error));
            return;
        }
        if (!target.create)
            return;
    }
    // Points into the records, so it may be used only until they are changed below.
    const browserpolicy::Added *earlier = at >= 0 ? &records->at(at).added : nullptr;
    browserpolicy::Added added;
    const Edit edit = browserpolicy::add(missing ? nullptr : &bytes, target.policy, earlier, &added);
    if (edit.outcome == Edit::Invalid) {
        logLimited(target.path, InvalidFile,
                   QStringLiteral("Policy file %1 is %2: left as it is").arg(target.path, edit.error));
        return;
    }
    // Directories noted earlier are carried over, or the next sign-out would no longer remove
    // them.
    Record record{target.path, target.policy, added, at >= 0 ? records->at(at).createdDirs : QStringList()};
    if (edit.outcome == Edit::Unchanged) {
        if (at >= 0)
            (*records)[at] = record;
        else
            records->append(record);
        // Written although the file is unchanged, since an administrator's identical value may
        // have got its first record just now.
        writeNote(notePath, *records);
        return;
    }
    QStringList made;
    if (!makeDirectories(target.path, &made, &error)) {
        logLimited(target.path, DirectoryFailed, QStringLiteral("Unable to make the directory %1").arg(error));
        return;
    }
    record.createdDirs += made;
    // Noted before the file is written: a service ended in between still knows what may be its own.
    const QVector<Record> before = *records;
    if (at >= 0)
        (*records)[at] = record;
    else
        records->append(record);
    writeNote(notePath, *records);
    if (!atomicfile::replace(target.path, edit.content, policyFileAttributes, &error)) {
        logLimited(target.path, WriteFailed, QStringLiteral("Unable to write %1: %2").arg(target.path, error));
        // Goes back to the state before this target: only the directories made in this call are
        // removed, and the note no longer claims an addition that did not happen. Those from an
        // earlier record are still listed in `before`.
        removeDirectories(made);
        *records = before;
        writeNote(notePath, *records);
        return;
    }
    qCDebug(browser_policies).noquote() << "DNS over HTTPS turned off in" << target.path;
    return;
}

void BrowserPolicies::logLimited(const QString &path, int kind, const QString &text)
{
    const qint64 now = clock.elapsed();
    // Summaries come before the new text is stored, or one for the same key would show this line
    // instead of the one it counted.
    for (const LogLimiter::Summary &summary : limiter.takeEnded(now))
        qCDebug(browser_policies).noquote()
            << "The same again" << summary.count << "times:" << lines.value(summary.key);
    // One key for each path and kind: a path hash of 0x12 with ReadFailed, which is 3, gives
    // 0x1203. The same trouble with another file is therefore limited separately.
    const quint64 key = (quint64(qHash(path)) << 8) | quint64(kind);
    // Stored even when the line is held back, so that a later summary has the latest text to show.
    lines.insert(key, text);
    if (limiter.admit(key, now))
        qCDebug(browser_policies).noquote() << text;
}
