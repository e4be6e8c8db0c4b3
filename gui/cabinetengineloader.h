#pragma once

#include <QString>
#include <QStringList>

class CabinetEngine;
struct QMetaObject;
class QWidget;

namespace cabinet {

// The engine's module: installed beside the program, in a directory only root can write.
QString engineModulePath();

// Whether an engine's meta-object has the signals of the program's CabinetEngine at the same places, by
// signature: connections by member pointer go by those places, so a module built from another interface would
// deliver its signals to the wrong slots.
bool hasInterface(const QMetaObject &engine, const QMetaObject &interface);

// The program that hosts the engine in a process of its own: beside the program too.
QString hostProgramPath();

// Loads the engine's module (once) and makes a new engine with its view in parent, in this process; nullptr,
// with a log line, if the module cannot be loaded or its engine has another interface.
CabinetEngine *loadEngine(QWidget *parent, const QString &home, const QStringList &origins);

// Whether the cabinet's engine runs in a process of its own on this display (below).
bool engineRunsApart();

// The cabinet's engine for the page: in a process of its own where the display lets the page embed another
// program's window (X11, Xwayland included), so that hiding the window gives the engine's memory back; in this
// process elsewhere (the offscreen platform of the tests).
CabinetEngine *createEngine(QWidget *parent, const QString &home, const QStringList &origins);

} // namespace cabinet
