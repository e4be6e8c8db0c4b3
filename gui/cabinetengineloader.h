#pragma once

#include <QString>

class CabinetEngine;
class QWidget;

namespace cabinet {

// The engine's module: installed beside the program, in a directory only root can write.
QString engineModulePath();

// Loads the engine's module (once) and makes a new engine with its view in parent; nullptr, with a log line, if
// the module cannot be loaded.
CabinetEngine *createEngine(QWidget *parent, const QString &home);

} // namespace cabinet
