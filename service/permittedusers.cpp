/*
 * Decides which local users are served, from a comma-separated list in the settings. read()
 * fetches the text and parse() sorts its parts by isValidEntry(); permits() then checks a uid
 * against the entries it is handed. The system's user and group databases are asked anew on each
 * check, so a changed membership counts without a restart. A lookup that fails grants nothing.
 */
#include "permittedusers.h"

#include "settingsfile.h"

#include <QRegularExpression>
#include <QVector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace permittedusers {

const QString settingsGroup = QStringLiteral("ACCESS");
const QString settingsKey = QStringLiteral("PERMITTED_USERS");
const QString defaultValue = QStringLiteral("%sudo,%wheel");

namespace {

struct Account
{
    // A copy: the passwd strings point into a buffer that is gone once lookUpUser() returns.
    QByteArray name;
    gid_t gid = 0;
};

bool lookUpUser(uid_t uid, Account *account)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    QByteArray buffer(int(size > 0 ? size : 16384), Qt::Uninitialized);
    for (;;) {
        passwd entry{};
        passwd *found = nullptr;
        const int error = getpwuid_r(uid, &entry, buffer.data(), size_t(buffer.size()), &found);
        // ERANGE means the buffer is too small. From 16384 bytes it doubles six times to 1 MiB,
        // where ERANGE counts as failure.
        if (error == ERANGE && buffer.size() < (1 << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found)
            return false;
        account->name = found->pw_name;
        account->gid = found->pw_gid;
        return true;
    }
}

bool lookUpGroup(const QByteArray &name, gid_t *gid)
{
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    QByteArray buffer(int(size > 0 ? size : 16384), Qt::Uninitialized);
    for (;;) {
        group entry{};
        group *found = nullptr;
        const int error = getgrnam_r(name.constData(), &entry, buffer.data(), size_t(buffer.size()), &found);
        // The limit is higher than for users because a group's whole member list must fit in the
        // buffer.
        if (error == ERANGE && buffer.size() < (1 << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found)
            return false;
        *gid = found->gr_gid;
        return true;
    }
}

QVector<gid_t> groupsOf(const Account &account)
{
    int count = 32;
    QVector<gid_t> groups(count);
    // On failure count becomes the number needed: with 40 groups the first call asks for 40, and
    // the second fits.
    while (getgrouplist(account.name.constData(), account.gid, groups.data(), &count) < 0) {
        if (count <= groups.size()) // no growth asked for: give up rather than loop
            return {account.gid};
        groups.resize(count);
    }
    // Cuts off unused slots. They hold 0, the gid of root's group, and would make every user a
    // member of it.
    groups.resize(count);
    return groups;
}

} // namespace

// "bob" and "%sudo" pass; "ALL" fits the name pattern too, but the alias pattern rules it out.
bool isValidEntry(const QString &entry)
{
    static const QRegularExpression name(QStringLiteral("^%?[A-Za-z_][A-Za-z0-9_.-]*\\$?$"));
    // An upper-case word is an alias in sudoers (ALL among them), never a user.
    static const QRegularExpression alias(QStringLiteral("^%?[A-Z][A-Z0-9_]*$"));
    return name.match(entry).hasMatch() && !alias.match(entry).hasMatch();
}

List parse(const QString &text)
{
    List list;
    for (const QString &part : text.split(QLatin1Char(','))) {
        const QString entry = part.trimmed();
        if (entry.isEmpty())
            continue;
        (isValidEntry(entry) ? list.entries : list.rejected).append(entry);
    }
    return list;
}

List read()
{
    SettingsFile settings(settingsGroup);
    const QVariant value = settings.value(settingsKey, defaultValue);
    // An unquoted value with commas is read back by the settings format as a list of its parts.
    if (value.type() == QVariant::StringList)
        return parse(value.toStringList().join(QLatin1Char(',')));
    return parse(value.toString());
}

bool writeDefaultIfMissing()
{
    SettingsFile settings(settingsGroup);
    // A key that is present stays as it is, whatever its value.
    if (settings.contains(settingsKey))
        return true;
    // As a list: written without quotes ("%sudo, %wheel"), a name is added with one more comma.
    settings.setValue(settingsKey, defaultValue.split(QLatin1Char(',')));
    settings.commit();
    return settings.status() == QSettings::NoError;
}

bool permits(const QStringList &entries, uid_t uid)
{
    // Comes before any lookup, so root is served even when the user database can't be read.
    if (uid == 0)
        return true;
    Account account;
    if (!lookUpUser(uid, &account))
        return false;
    QVector<gid_t> groups;
    bool groupsKnown = false;
    for (const QString &entry : entries) {
        if (!entry.startsWith(QLatin1Char('%'))) {
            if (entry.toUtf8() == account.name)
                return true;
            continue;
        }
        gid_t gid = 0;
        // A group this system lacks, such as %wheel beside %sudo, is skipped and the later entries
        // still count.
        if (!lookUpGroup(entry.mid(1).toUtf8(), &gid))
            continue;
        // Fetched at the first group that exists, then reused for the remaining entries.
        if (!groupsKnown) {
            groups = groupsOf(account);
            groupsKnown = true;
        }
        if (groups.contains(gid))
            return true;
    }
    return false;
}

QString userName(uid_t uid)
{
    Account account;
    if (lookUpUser(uid, &account))
        return QString::fromLocal8Bit(account.name);
    return QString::number(uid);
}

} // namespace permittedusers
