#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

// The users besides root whom the service serves on the control channel and for whom the sudo rule is
// written: key "PERMITTED_USERS" of the group "ACCESS" in the service's settings.conf, a list in sudoers
// user-list notation (user names and %groups, separated by commas).
namespace permittedusers {

extern const QString settingsGroup; // "ACCESS"
extern const QString settingsKey;   // "PERMITTED_USERS"
// When the key is absent: the administrators' group of Debian-style and of RPM-style systems. Its members
// can become root anyway, so serving them opens nothing new; other users of the machine are refused.
extern const QString defaultValue; // "%sudo,%wheel"

struct List
{
    QStringList entries;  // valid entries, in the order given
    QStringList rejected; // entries that are not a plain user name or %group, left out
};

// A user name or a group name with its percent sign: a letter or "_", then letters, digits, "_", "." or "-",
// optionally ending in "$". Everything else (ALL, aliases, negations, #uid, quotes, blanks) is rejected,
// because the list is written into the sudo rules as it is.
bool isValidEntry(const QString &entry);

// Splits at commas, trims each entry and drops empty ones; invalid entries go to rejected.
List parse(const QString &text);

// Reads the setting from settings.conf (a fresh read every time). An empty value means root only.
List read();

// Writes the default into settings.conf when the key is absent, so that permitting users is editing a line that
// is there. False when the file could not be written.
bool writeDefaultIfMissing();

// Root always; otherwise the user named by an entry, or a member (primary or supplementary) of a %group.
bool permits(const QStringList &entries, uid_t uid);

// The user name of uid for log lines, or the number when there is none.
QString userName(uid_t uid);

} // namespace permittedusers
