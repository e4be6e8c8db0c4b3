#pragma once

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(user_data)

// The device identity the web service assigned to this machine, kept in the group "USER" of settings.conf.
// Every call goes to the file, so a value stored by anyone is seen by the next read. A setter returns false
// (and logs why) when the value did not reach the disk.
class UserData
{
public:
    UserData() = delete;

    static bool setUID(const QString &uid);
    static QString getUID();
    static bool setToken(const unsigned int &token);
    static unsigned int getToken();
    static bool setProfileID(const QString &profileId);
    static QString getProfileID();
};
