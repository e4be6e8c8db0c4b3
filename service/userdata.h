#pragma once

#include <QString>

// The device identity the web service assigned to this machine, kept in the group "USER" of settings.conf.
// Every call goes to the file, so a value stored by anyone is seen by the next read.
class UserData
{
public:
    UserData() = delete;

    static void setUID(const QString &uid);
    static QString getUID();
    static void setToken(const unsigned int &token);
    static unsigned int getToken();
    static void setProfileID(const QString &profileId);
    static QString getProfileID();
};
