#pragma once

#include <QSettings>
#include <QString>

// The program's settings.conf next to its executable, UTF-8, opened on one group.
// Every access opens a fresh object so that a value written by anyone is read back at once.
class SettingsFile : public QSettings
{
public:
    explicit SettingsFile(const QString &group);
    // The same for a settings file at another path (a component given its path).
    SettingsFile(const QString &filePath, const QString &group);
    ~SettingsFile() override;

    // Writes pending changes and keeps the file private to its owner (it holds account identifiers).
    void commit();

    static QString path();
};
