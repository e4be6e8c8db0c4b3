#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVector>

// The program's settings.conf next to its executable, UTF-8, opened on one group.
// Every access opens a fresh object so that a value written by anyone is read back at once.
class SettingsFile : public QSettings
{
public:
    explicit SettingsFile(const QString &group);
    // The same for a settings file at another path (a component given its path).
    SettingsFile(const QString &filePath, const QString &group);
    ~SettingsFile() override;

    // Changes the value in the settings layer; commit() writes it. (Hides QSettings::setValue, so that a
    // change that does not reach the disk can be taken back.)
    void setValue(const QString &key, const QVariant &value);

    // Writes pending changes and keeps the file private to its owner (it holds account identifiers).
    // False, with the reason in *error, when the changes did not reach the disk: then they are taken back, so
    // that neither a later read in this process nor a later write of another value shows them.
    bool commit(QString *error = nullptr);

    static QString path();

private:
    struct Earlier
    {
        QString key;
        bool present;
        QVariant value;
    };
    QVector<Earlier> changed;
};
